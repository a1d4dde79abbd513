// GetLocalIPv4's choice of address.
#include "net/local_ip.h"

#include <gtest/gtest.h>

namespace rampart::net {
namespace {

TEST(LocalIPv4Test, FirstNonLoopbackIPv4) {
  struct {
    std::vector<std::string> addrs;
    const char* want;
  } cases[] = {
      {{"127.0.0.1", "fe80::1", "10.0.0.5"}, "10.0.0.5"},
      {{"127.0.0.1", "::1"}, ""},
      {{}, ""},
      {{"127.255.0.9", "192.168.1.2", "10.0.0.5"}, "192.168.1.2"},
      {{"::ffff:10.1.2.3"}, "10.1.2.3"},
      {{"::ffff:127.0.0.1", "garbage", "172.16.0.1"}, "172.16.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(PickLocalIPv4(c.addrs), c.want);
}

// The machine's address is not known here, so the test checks that the choice accepts its own
// answer unchanged.
TEST(LocalIPv4Test, MachineAnswerIsEmptyOrAnIPv4) {
  const std::string ip = GetLocalIPv4();
  if (!ip.empty()) {
    EXPECT_EQ(PickLocalIPv4({ip}), ip);
  }
}

}  // namespace
}  // namespace rampart::net
