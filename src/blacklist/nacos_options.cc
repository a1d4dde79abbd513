/*
 * Maps the nacos record onto the registry's access settings and checks its values without
 * contacting a server. The two are separate: the mapping does not run the check, so a caller has
 * to do both.
 */
#include "blacklist/nacos_options.h"

namespace rampart::blacklist {

rivet::NacosServerAccess NacosAccessFromConfig(const config::NacosConfig& conf) {
  // Positional, so the order must follow the members of NacosServerAccess.
  return {conf.scheme, conf.context_path, conf.tls_ca_file, conf.username, conf.password};
}

Status CheckNacosConfig(const config::NacosConfig& conf) {
  if (conf.scheme != "http" && conf.scheme != "https") {
    return Status::InvalidArgument("config nacos.scheme: expected http or https, got \"" + conf.scheme + "\"");
  }
  if (!conf.context_path.empty() && conf.context_path.front() != '/') {
    return Status::InvalidArgument("config nacos.context_path: must start with \"/\", got \"" +
                                   conf.context_path + "\"");
  }
  // A username without a password is accepted.
  if (conf.username.empty() && !conf.password.empty()) {
    return Status::InvalidArgument("config nacos.password: given without nacos.username");
  }
  return Status::Ok();
}

}  // namespace rampart::blacklist
