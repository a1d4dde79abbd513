#pragma once

#include "base/result.h"
#include "config/config.h"
#include "redis/client.h"

namespace rampart::blacklist {

// The client's options from the config's redis record; an empty addr keeps 127.0.0.1:6379.
Result<redis::Options> RedisOptionsFromConfig(const config::RedisConfig& conf);

// Connects the process-wide Redis client from the config's redis record and
// PINGs it; a failure is logged at panic level (the process ends).
void InitRedis();

// The process-wide client. REQUIRES: InitRedis has returned.
redis::Client& Redis();

}  // namespace rampart::blacklist
