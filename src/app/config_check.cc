#include "app/config_check.h"

#include "app/kafka_options.h"
#include "app/nacos_options.h"
#include "rivet/peer_allow.h"

namespace rampart::app {

Status CheckConfig(const config::Config& cfg) {
  RETURN_IF_ERROR(config::CheckServiceConfig(cfg));
  Result<rivet::PeerAllow> allow = rivet::PeerAllow::Parse(cfg.rivet_allow);
  if (!allow.has_value()) return Status::InvalidArgument("config rivet_allow: " + allow.error().message());
  if (cfg.has_kafka) RETURN_IF_ERROR(CheckKafkaConfig(cfg.kafka));
  RETURN_IF_ERROR(CheckNacosConfig(cfg.nacos));
  return Status::Ok();
}

}  // namespace rampart::app
