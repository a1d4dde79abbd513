#pragma once

#include <memory>

#include "base/result.h"
#include "blacklist/blacklist_metrics.h"
#include "config/config.h"
#include "redis/client.h"

namespace rampart::blacklist {

// The client's options from the config's redis record; an empty addr keeps 127.0.0.1:6379.
Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf);

// Connects a Redis client from the config's redis record and PINGs it; a failure is logged at
// panic level (the process ends). Master changes behind sentinels are logged and counted in
// `metrics`, which must outlive the client.
std::unique_ptr<redis::Client> ConnectRedis(const config::RedisConfig& conf, BlacklistMetrics& metrics);

}  // namespace rampart::blacklist
