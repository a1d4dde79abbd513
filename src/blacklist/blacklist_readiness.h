// Device blacklisting's readiness: "rpc" is RpcService::Readiness (the RPC server is bound to
// rivet_addr); "redis" is RedisProbe below.
#pragma once

#include <memory>

#include "admin/readiness.h"
#include "config/config.h"
#include "redis/client.h"

namespace rampart::blacklist {

// The readiness check "redis": a PING on a one-connection client of its own, so that a busy
// or hung pool of the service does not hold the probe up; within 500 ms, and behind sentinels
// it notes which master answered. Thread-safety: Check is called by one thread at a time
// (admin::Readiness runs each check so).
class RedisProbe {
 public:
  explicit RedisProbe(config::RedisConfig conf) : conf_(std::move(conf)) {}

  admin::CheckResult Check();

 private:
  const config::RedisConfig conf_;
  std::unique_ptr<redis::Client> client_;  // made by the first Check
};

}  // namespace rampart::blacklist
