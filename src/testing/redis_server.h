// A real redis-server on a free loopback port for the life of a test.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "testing/child_process.h"
#include "testing/ports.h"

namespace rampart::testing {

class RedisServer {
 public:
  RedisServer() { Start(); }
  // With more arguments (such as the --tls-* files); with `tls_port` the
  // server also listens for TLS on tls_port(), beside the plain port().
  RedisServer(std::vector<std::string> extra_args, bool tls_port) : extra_args_(std::move(extra_args)) {
    if (tls_port) tls_port_ = UnusedPort();
    Start();
  }
  ~RedisServer() { Stop(); }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  pid_t pid() const { return child_.pid(); }  // for SIGSTOP and SIGCONT
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Start() {
    if (port_ == 0) port_ = UnusedPort();
    const std::string port = std::to_string(port_);
    std::vector<std::string> argv{"redis-server", "--port", port, "--bind", "127.0.0.1", "--save", "",
                                  "--appendonly", "no", "--dir", "/tmp"};
    if (tls_port_ != 0) argv.insert(argv.end(), {"--tls-port", std::to_string(tls_port_)});
    argv.insert(argv.end(), extra_args_.begin(), extra_args_.end());
    child_.Start(argv, ChildProcess::Output::kDiscard);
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

  std::vector<std::string> extra_args_;
  int port_ = 0;
  int tls_port_ = 0;
  ChildProcess child_;
};

}  // namespace rampart::testing
