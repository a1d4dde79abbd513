// The notifier's stop: what is queued gets the drain time, then Run returns and the rest is dropped.
#include "blacklist/ban_notifier.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace rampart::blacklist {
namespace {

// A port nothing listens on: bound, then closed.
std::string DeadUrl() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/bans";
}

TEST(BanNotifierTest, StopWithADeadReceiverEndsRunAndDropsWhatIsLeft) {
  BanNotifier n({.url = DeadUrl(), .attempts = 3, .first_retry = std::chrono::milliseconds(5),
                 .drain = std::chrono::milliseconds(0)});
  std::atomic<int> made{0};
  for (int i = 0; i < 3; ++i) {
    n.Notify([&made] {
      ++made;
      return std::string("{}");
    });
  }
  n.Stop();
  n.Run();  // returns: the drain is over at once
  EXPECT_EQ(made.load(), 0);  // dropped unmade
  n.Notify([&made] {
    ++made;
    return std::string("{}");
  });
  n.Run();
  EXPECT_EQ(made.load(), 0);  // refused after the drain
}

TEST(BanNotifierTest, FailedDeliveriesAreRetriedThenGivenUpWithoutHoldingTheQueue) {
  BanNotifier n({.url = DeadUrl(), .attempts = 2, .first_retry = std::chrono::milliseconds(5),
                 .drain = std::chrono::seconds(30)});
  std::atomic<int> made{0};
  std::thread runner([&n] { n.Run(); });
  for (int i = 0; i < 3; ++i) {
    n.Notify([&made] {
      ++made;
      return std::string("{}");
    });
  }
  n.Stop();  // the drain lets every queued one be tried
  runner.join();
  EXPECT_EQ(made.load(), 3);
}

}  // namespace
}  // namespace rampart::blacklist
