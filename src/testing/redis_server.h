// A real redis-server on a free loopback port for the life of a test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <hiredis/hiredis.h>

#include "testing/child_process.h"
#include "testing/ports.h"

namespace rampart::testing {

// Start and Stop may be called in turn to simulate an outage: the port is kept, so an address
// handed out earlier stays valid after a restart.
class RedisServer {
 public:
  RedisServer() { Start(); }
  ~RedisServer() { Stop(); }

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start() {
    // 0 means that no port has been picked yet.
    if (port_ == 0) port_ = UnusedPort();
    const std::string port = std::to_string(port_);
    child_.Start({"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                  "--dir", "/tmp"},
                 ChildProcess::Output::kDiscard);
    // Polls until the server answers, with at most 200 pauses of 25 ms, about 5 s.
    for (int i = 0; i < 200; ++i) {
      if (Ping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }

  void Stop() { child_.Stop(); }

  // A plain connection for the test's own checks.
  redisContext* Connect() const {
    // Allows 2 s for connecting. The caller frees the context with redisFree.
    timeval tv{2, 0};
    return redisConnectWithTimeout("127.0.0.1", port_, tv);
  }

 private:
  bool Ping() const {
    redisContext* c = Connect();
    bool ok = false;
    if (c != nullptr && c->err == 0) {
      auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
      // PONG comes as a status reply; an error reply, as while loading data, counts as not ready.
      ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
      if (r) freeReplyObject(r);
    }
    // A context whose connection failed is still allocated and must be freed too.
    if (c) redisFree(c);
    return ok;
  }

  int port_ = 0;
  ChildProcess child_;
};

}  // namespace rampart::testing
