// The notifier against a datagram socket standing in for the service manager.
#include "admin/service_notifier.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace rampart::admin {
namespace {

class FakeManager {
 public:
  FakeManager() {
    char dir[] = "/tmp/rampart_notify_XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~FakeManager() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  // The next message other than WATCHDOG=1 (those counted); "" after `wait` without one.
  std::string Next(int wait_ms = 20'000) {
    timeval timeout{wait_ms / 1000, (wait_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    for (;;) {
      char buf[256];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n < 0) return "";
      std::string msg(buf, static_cast<size_t>(n));
      if (msg != "WATCHDOG=1") return msg;
      ++watchdogs;
    }
  }

  int watchdogs = 0;

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

TEST(ServiceNotifierTest, ReadyOnceTheChecksPassThenWatchdogAndStopping) {
  FakeManager manager;
  setenv("WATCHDOG_USEC", "100000", 1);  // pings every 50 ms
  std::atomic<bool> serving{false};
  std::atomic<int> ready_calls{0};
  Readiness readiness;
  readiness.Add("listener", [&] { return serving ? CheckResult::Ready() : CheckResult::NotReady("not yet"); });
  {
    ServiceNotifier notifier(readiness, std::chrono::milliseconds(10));
    notifier.Start([&] { ++ready_calls; });
    usleep(200'000);
    serving = true;
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_GT(manager.watchdogs, 0);  // fed while not yet ready, too
    notifier.BeginStop();
    EXPECT_EQ(manager.Next(), "STOPPING=1");
    manager.watchdogs = 0;
    usleep(200'000);
  }  // the destructor joins
  EXPECT_EQ(ready_calls, 1);
  EXPECT_EQ(manager.Next(300), "");  // nothing after the notifier is gone but the pings already sent
  EXPECT_GT(manager.watchdogs, 0);  // the watchdog is fed during the stop
}

TEST(ServiceNotifierTest, StopBeforeReadyNeverSendsReady) {
  FakeManager manager;
  Readiness readiness;
  readiness.Add("never", [] { return CheckResult::NotReady("down"); });
  ServiceNotifier notifier(readiness, std::chrono::milliseconds(10));
  notifier.Start();
  usleep(100'000);
  notifier.BeginStop();
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

}  // namespace
}  // namespace rampart::admin
