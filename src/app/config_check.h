// The checks a configuration passes before the daemon starts anything, and the
// ones `rampartctl check-config` makes: config's own, plus the values that other
// libraries parse when their part starts.
#pragma once

#include "base/status.h"
#include "config/config.h"

namespace rampart::app {

Status CheckConfig(const config::Config& cfg);

}  // namespace rampart::app
