/*
 * Checks PeerAllow through its text interfaces: peers inside and outside the parsed networks, and
 * the error text for malformed ones.
 */
#include "net/peer_allow.h"

#include <gtest/gtest.h>

namespace rampart::net {
namespace {

TEST(PeerAllowTest, Table) {
  Result<PeerAllow> allow = PeerAllow::Parse({"127.0.0.1/32", "10.1.0.0/16", "::1", "fd00::/8", "192.168.7.0/23"});
  ASSERT_TRUE(allow.has_value()) << allow.error().message();
  struct {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5000", true},   {"127.0.0.2:5000", false},  {"10.1.255.3:1", true},
      {"10.2.0.1:1", false},      {"[::1]:9", true},          {"[::2]:9", false},
      {"[fd12::1]:9", true},      {"[fe00::1]:9", false},     {"[::ffff:127.0.0.1]:9", true},
      {"192.168.6.1:1", true},    {"192.168.8.1:1", false},   {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow->AllowsPeer(c.peer), c.allowed) << c.peer;
}

TEST(PeerAllowTest, InvalidNetworks) {
  // "/-1" parses as a number and fails the range check, whereas "/x" and "/" yield no number at
  // all.
  for (const char* bad : {"127.0.0.1/33", "::1/129", "nope", "1.2.3.4/", "1.2.3.4/x", "1.2.3.4/-1"}) {
    Result<PeerAllow> allow = PeerAllow::Parse({bad});
    ASSERT_FALSE(allow.has_value()) << bad;
    EXPECT_EQ(allow.error().message(), std::string("invalid network: ") + bad);
  }
  EXPECT_TRUE(PeerAllow::Parse({})->empty());
}

}  // namespace
}  // namespace rampart::net
