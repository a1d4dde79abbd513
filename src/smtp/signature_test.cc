// The webhook signature against values worked out independently (Python's hmac module).
#include "smtp/signature.h"

#include <gtest/gtest.h>

namespace rampart::smtp {
namespace {

TEST(WebhookSignatureTest, MatchesAnIndependentHmac) {
  struct {
    const char* secret;
    int64_t t;
    const char* body;
    const char* want;
  } cases[] = {
      {"s3cret", 1767225600, R"({"time":"2026-01-01 08:00:00","data":"disk full"})",
       "t=1767225600,v1=bfa295f96c97ce31770cf0b37833639554c2dc86541b0d9b2c7cc6a6e3d3f7ad"},
      {"k", 0, "", "t=0,v1=6b4a4b8b3c40f1e8f53a3d36682e5f99f7ad2ac1df1c93dfe336f329167641e7"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebhookSignature(c.secret, c.t, c.body), c.want) << c.body;
}

}  // namespace
}  // namespace rampart::smtp
