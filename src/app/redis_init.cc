/*
 * Builds the process-wide Redis client from the configuration and hands it out by reference.
 * InitRedis stores the pointer only after a PING succeeds, and without a lock, so it must return
 * before other threads call Redis().
 */
#include "app/redis_init.h"

#include "config/config.h"
#include "logging/logger.h"

namespace rampart::app {
namespace {
// Lives until the process ends; requests may still run while it exits.
redis::Client* g_redis = nullptr;
}  // namespace

Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf) {
  redis::Options o;
  if (!conf.addr.empty()) RETURN_IF_ERROR(redis::ParseAddr(conf.addr, o));
  o.password = conf.password;
  o.db = conf.db_index;
  // Tested before the narrowing cast below, so a pool_size of -1 gives an InvalidArgument error,
  // while 0 is passed on unchanged.
  if (conf.pool_size < 0) return Status::InvalidArgument("redis pool_size must not be negative");
  o.pool_size = static_cast<int>(conf.pool_size);
  return o;
}

void InitRedis() {
  const config::RedisConfig& conf = config::Data().redis;
  Result<redis::Options> options = RedisOptionsFromConfig(conf);
  if (!options.has_value()) LOG_PANIC("{}", options.error().message());
  auto* client = new redis::Client(*options);
  Status ping = client->Ping();
  if (!ping.ok()) LOG_PANIC("{}", ping.message());
  g_redis = client;
  LOG_INFO("successfully connect redis. [Addr: {}, Index: {}]", conf.addr, conf.db_index);
}

redis::Client& Redis() { return *g_redis; }

}  // namespace rampart::app
