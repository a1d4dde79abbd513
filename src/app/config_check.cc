#include "app/config_check.h"

#include "app/kafka_options.h"
#include "rivet/peer_allow.h"

namespace rampart::app {
namespace {

Status CheckNacosAccess(const config::NacosConfig& nacos) {
  if (nacos.scheme != "http" && nacos.scheme != "https") {
    return Status::InvalidArgument("config nacos.scheme: expected http or https, got \"" + nacos.scheme + "\"");
  }
  if (!nacos.context_path.empty() && nacos.context_path.front() != '/') {
    return Status::InvalidArgument("config nacos.context_path: must start with \"/\", got \"" +
                                   nacos.context_path + "\"");
  }
  if (nacos.username.empty() && !nacos.password.empty()) {
    return Status::InvalidArgument("config nacos.password: given without nacos.username");
  }
  return Status::Ok();
}

}  // namespace

Status CheckConfig(const config::Config& cfg) {
  RETURN_IF_ERROR(config::CheckServiceConfig(cfg));
  Result<rivet::PeerAllow> allow = rivet::PeerAllow::Parse(cfg.rivet_allow);
  if (!allow.has_value()) return Status::InvalidArgument("config rivet_allow: " + allow.error().message());
  if (cfg.has_kafka) RETURN_IF_ERROR(CheckKafkaConfig(cfg.kafka));
  RETURN_IF_ERROR(CheckNacosAccess(cfg.nacos));
  return Status::Ok();
}

}  // namespace rampart::app
