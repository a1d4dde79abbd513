#include "app/redis_init.h"

#include "config/config.h"
#include "logging/logger.h"

namespace rampart::app {
namespace {
// Lives until the process ends; requests may still run while it exits.
RedisClient* g_redis = nullptr;
}  // namespace

void InitRedis() {
  const config::RedisConfig& conf = config::Data().redis;
  Result<RedisOptions> options = RedisOptions::FromConfig(conf);
  if (!options.has_value()) LOG_PANIC("{}", options.error().message());
  auto* client = new RedisClient(*options);
  Status ping = client->Ping();
  if (!ping.ok()) LOG_PANIC("{}", ping.message());
  g_redis = client;
  LOG_INFO("successfully connect redis. [Addr: {}, Index: {}]", conf.addr, conf.db_index);
}

RedisClient& Redis() { return *g_redis; }

}  // namespace rampart::app
