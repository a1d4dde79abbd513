// How the RPC service reaches Nacos, from the config's nacos record, and the
// check of that record's values that needs no server.
#pragma once

#include "base/status.h"
#include "config/config.h"
#include "rivet/registry/nacos/nacos_registry.h"

namespace rampart::blacklist {

// Scheme, context path, CA file and login of the nacos record.
rivet::NacosServerAccess NacosAccessFromConfig(const config::NacosConfig& conf);

// Errors (kInvalidArgument) name the key: "config nacos.scheme: expected http or
// https, got \"ftp\"", a context path without its leading "/", a password
// without a username.
Status CheckNacosConfig(const config::NacosConfig& conf);

}  // namespace rampart::blacklist
