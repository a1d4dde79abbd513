#include "blacklist/blacklist_readiness.h"

#include <chrono>

#include "blacklist/redis_init.h"

namespace rampart::blacklist {

using admin::CheckResult;
using std::chrono::milliseconds;

CheckResult RedisProbe::Check() {
  if (!client_) {
    Result<redis::Options> options = RedisOptionsFromConfig(conf_);
    if (!options.has_value()) return CheckResult::NotReady(options.error().message());
    options->pool_size = 1;
    options->dial_timeout = milliseconds(500);
    options->io_timeout = milliseconds(500);
    options->failover_wait = milliseconds(0);  // a probe says what it finds, at once
    client_ = std::make_unique<redis::Client>(*options);
  }
  Status st = client_->Ping();
  if (!st.ok()) return CheckResult::NotReady("PING: " + st.message());
  // Behind sentinels the master may move: say which one answered.
  if (client_->options().sentinels.empty()) return CheckResult::Ready();
  return CheckResult::ReadyNoting("master " + client_->master());
}

}  // namespace rampart::blacklist
