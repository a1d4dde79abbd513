#include "blacklist/blacklist_readiness.h"

#include <chrono>
#include <memory>

#include "blacklist/redis_init.h"
#include "blacklist/rpc_service.h"
#include "config/config.h"
#include "redis/client.h"

namespace rampart::blacklist {
namespace {

using admin::CheckResult;
using std::chrono::milliseconds;

// PINGs Redis on a one-connection client of its own, so that a busy or hung
// pool of the service does not hold the probe up.
CheckResult PingRedis() {
  static std::unique_ptr<redis::Client> client;  // only the readiness check's thread (one at a time)
  if (!client) {
    Result<redis::Options> options = RedisOptionsFromConfig(config::Data().redis);
    if (!options.has_value()) return CheckResult::NotReady(options.error().message());
    options->pool_size = 1;
    options->dial_timeout = milliseconds(500);
    options->io_timeout = milliseconds(500);
    options->failover_wait = milliseconds(0);  // a probe says what it finds, at once
    client = std::make_unique<redis::Client>(*options);
  }
  Status st = client->Ping();
  if (!st.ok()) return CheckResult::NotReady("PING: " + st.message());
  // Behind sentinels the master may move: say which one answered.
  if (client->options().sentinels.empty()) return CheckResult::Ready();
  return CheckResult::ReadyNoting("master " + client->master());
}

}  // namespace

void AddRpcReadinessCheck(admin::Readiness& readiness) {
  readiness.Add("rpc", [] {
    return RivetServerListening() ? CheckResult::Ready() : CheckResult::NotReady("not listening");
  });
}

void AddRedisReadinessCheck(admin::Readiness& readiness) { readiness.Add("redis", PingRedis, milliseconds(1000)); }

}  // namespace rampart::blacklist
