// A real redis-server on a free loopback port for the life of a test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>

#include "testing/ports.h"

namespace rampart::testing {

class RedisServer {
 public:
  RedisServer() { Start(); }
  ~RedisServer() { Stop(); }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start() {
    if (port_ == 0) port_ = UnusedPort();
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string port = std::to_string(port_);
      execlp("redis-server", "redis-server", "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", "/tmp", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (Ping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // A plain connection for the test's own checks.
  redisContext* Connect() const {
    timeval tv{2, 0};
    return redisConnectWithTimeout("127.0.0.1", port_, tv);
  }

 private:
  bool Ping() const {
    redisContext* c = Connect();
    bool ok = false;
    if (c != nullptr && c->err == 0) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
      if (r) freeReplyObject(r);
    }
    if (c) redisFree(c);
    return ok;
  }

  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace rampart::testing
