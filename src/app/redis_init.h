#pragma once

#include "app/redis_client.h"

namespace rampart::app {

// Connects the process-wide Redis client from the config's redis record and
// PINGs it; a failure is logged at panic level (the process ends).
void InitRedis();

// The process-wide client. REQUIRES: InitRedis has returned.
RedisClient& Redis();

}  // namespace rampart::app
