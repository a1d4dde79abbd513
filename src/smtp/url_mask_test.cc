/*
 * Runs MaskUrl over a table of URLs and their expected masked forms, then FormatMailsForLog over a
 * small and an empty map. The table covers both the URLs libcurl parses and the texts it rejects,
 * which are masked by plain text search.
 */
#include "smtp/url_mask.h"

#include <gtest/gtest.h>

namespace rampart::smtp {
namespace {

TEST(UrlMaskTest, QueryValuesAndPasswordsAreMasked) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"https://oapi.example/robot/send?access_token=abc123",
       "https://oapi.example/robot/send?access_token=***"},
      {"http://h/p?a=1&b=&c", "http://h/p?a=***&b=***&***"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?", "http://h/p?"},
      {"http://user:pw@h:8080/p?k=v#frag", "http://user:***@h:8080/p?k=***#***"},
      {"http://user@h/p", "http://user@h/p"},
      {"", ""},
      // Not URLs libcurl can read: nothing after '?' or '#', no user-info.
      {"http://[::1", "http://[::1"},
      {"h/p?token=abc#x", "h/p?***"},
      {"http://u:pw@[::1/p#t", "http://***@[::1/p#***"},
      {"http://u:pw@h", "http://u:***@h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrl(c.url), c.masked) << c.url;
  // "B@x" comes first because 'B' (0x42) sorts below 'a' (0x61); its empty URL leaves nothing
  // after the colon.
  EXPECT_EQ(FormatMailsForLog({{"b@x", "http://h/?t=1"}, {"B@x", ""}, {"a@x", "http://a"}}),
            "map[B@x: a@x:http://a b@x:http://h/?t=***]");
  EXPECT_EQ(FormatMailsForLog({}), "map[]");
}

}  // namespace
}  // namespace rampart::smtp
