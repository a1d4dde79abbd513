/*
 * Turns the redis record of the config into client options and opens the one client the process
 * shares. RedisOptionsFromConfig only checks and converts, so it can run without a server;
 * InitRedis connects, and panics when the options are bad or the server does not answer. InitRedis
 * has to finish before the first call of Redis(), which hands out the shared client unchecked.
 */
#include "blacklist/redis_init.h"

#include "config/config.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace rampart::blacklist {
namespace {
// Lives until the process ends; requests may still run while it exits.
redis::Client* g_redis = nullptr;

metrics::Counter& MasterChanges() {
  // A function-local static: the counter is looked up once, on the first call, and reused after
  // that.
  static metrics::Counter& changes = metrics::Metrics::Default().GetCounter(
      "rampart_redis_master_changes_total", "Times the sentinels named another Redis master.");
  return changes;
}

// A file key given while redis.tls is off would be ignored without a word.
Status CheckTlsKeys(const config::RedisConfig& conf) {
  if (conf.tls) return Status::Ok();
  // The first element is spelled as std::pair to give the list its type; the others follow it. The
  // first key found set is the one named in the error.
  for (const auto& [key, value] : {std::pair{"tls_ca_file", &conf.tls_ca_file}, {"tls_cert_file", &conf.tls_cert_file},
                                   {"tls_key_file", &conf.tls_key_file}, {"tls_server_name", &conf.tls_server_name}}) {
    if (!value->empty()) return Status::InvalidArgument(std::string("redis.") + key + " is set but redis.tls is not true");
  }
  return Status::Ok();
}

}  // namespace

Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf) {
  redis::Options o;
  // An empty address leaves the host and port at the defaults of redis::Options.
  if (!conf.addr.empty()) RETURN_IF_ERROR(redis::ParseAddr(conf.addr, o));
  o.username = conf.username;
  o.password = conf.password;
  o.db = conf.db_index;
  if (conf.pool_size < 0) return Status::InvalidArgument("redis pool_size must not be negative");
  o.pool_size = static_cast<int>(conf.pool_size);
  RETURN_IF_ERROR(CheckTlsKeys(conf));
  // True when exactly one of the two is given.
  if (conf.tls_cert_file.empty() != conf.tls_key_file.empty()) {
    return Status::InvalidArgument("redis.tls_cert_file and redis.tls_key_file go together (mutual TLS)");
  }
  o.tls = {.enabled = conf.tls,
           .ca_file = conf.tls_ca_file,
           .cert_file = conf.tls_cert_file,
           .key_file = conf.tls_key_file,
           .server_name = conf.tls_server_name};
  if (!conf.sentinels.empty()) {
    if (!conf.addr.empty()) {
      return Status::InvalidArgument(
          "redis.addr and redis.sentinels are both set: give the sentinels (and redis.master_name) or addr, not both");
    }
    if (conf.master_name.empty()) return Status::InvalidArgument("redis.sentinels needs redis.master_name");
    for (const std::string& s : conf.sentinels) {
      Result<redis::Endpoint> e = redis::ParseEndpoint(s);
      if (!e.has_value()) return Status::InvalidArgument("redis.sentinels: " + e.error().message());
      o.sentinels.push_back(*e);
    }
    o.master_name = conf.master_name;
    o.sentinel_username = conf.sentinel_username;
    o.sentinel_password = conf.sentinel_password;
  } else if (!conf.master_name.empty()) {
    return Status::InvalidArgument("redis.master_name needs redis.sentinels");
  }
  if (conf.wait_replicas < -1) return Status::InvalidArgument("redis.wait_replicas must not be negative");
  // -1 means not configured: then 1 replica with sentinels, 0 without. A configured 0 stays 0 even
  // with sentinels. This has to come after o.sentinels is filled.
  o.wait_replicas = conf.wait_replicas >= 0 ? static_cast<int>(conf.wait_replicas) : (o.sentinels.empty() ? 0 : 1);
  return o;
}

void InitRedis() {
  const config::RedisConfig& conf = config::Data().redis;
  Result<redis::Options> options = RedisOptionsFromConfig(conf);
  // The code below dereferences `options`, so it relies on LOG_PANIC not returning.
  if (!options.has_value()) LOG_PANIC("{}", options.error().message());
  MasterChanges();  // at 0 from the first scrape
  // Set before the client is built, as the client gets its options at construction.
  options->on_master_change = [](const redis::Endpoint& now, const redis::Endpoint& was) {
    MasterChanges().Inc();
    LOG_INFO("redis master is now {} (was {})", now.ToString(), was.ToString());
  };
  auto* client = new redis::Client(*options);
  Status ping = client->Ping();
  if (!ping.ok()) LOG_PANIC("{}", ping.message());
  // Published only after the ping succeeded, so Redis() does not give out a client that never
  // connected.
  g_redis = client;
  // With sentinels conf.addr is empty, as both together are refused above, so the log names the
  // master in use.
  const std::string addr = options->sentinels.empty() ? conf.addr : client->master();
  LOG_INFO("successfully connect redis. [Addr: {}, Index: {}]", addr, conf.db_index);
}

redis::Client& Redis() { return *g_redis; }

}  // namespace rampart::blacklist
