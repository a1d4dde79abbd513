/*
 * Validates a configuration section by section and returns the first error, so later sections are
 * not examined after a failure.
 */
#include "app/config_check.h"

#include "app/kafka_options.h"
#include "app/nacos_options.h"
#include "app/redis_init.h"
#include "net/peer_allow.h"

namespace rampart::app {

Status CheckConfig(const config::Config& cfg) {
  RETURN_IF_ERROR(config::CheckServiceConfig(cfg));
  // Parsed just for its error; the resulting list is dropped.
  Result<net::PeerAllow> allow = net::PeerAllow::Parse(cfg.rivet_allow);
  if (!allow.has_value()) return Status::InvalidArgument("config rivet_allow: " + allow.error().message());
  Result<net::PeerAllow> smtp_allow = net::PeerAllow::Parse(cfg.smtp_allow);
  if (!smtp_allow.has_value()) {
    return Status::InvalidArgument("config smtp_allow: " + smtp_allow.error().message());
  }
  if (cfg.has_kafka) RETURN_IF_ERROR(CheckKafkaConfig(cfg.kafka));
  RETURN_IF_ERROR(CheckNacosConfig(cfg.nacos));
  ASSIGN_OR_RETURN(redis::Options redis, RedisOptionsFromConfig(cfg.redis));
  if (redis.tls.enabled) {
    // Building the TLS context and discarding it brings up creation errors that converting the
    // options alone would not show.
    Result<std::unique_ptr<redis::TlsContext>> tls = redis::TlsContext::Create(redis.tls);
    if (!tls.has_value()) return tls.error().Wrap("redis");
  }
  return Status::Ok();
}

}  // namespace rampart::app
