// The service's metrics on /metrics beyond those the relay counts itself:
// login messages handled, log-service records sent and given up, IPDisable
// calls and devices blacklisted.
#pragma once

#include <string_view>

namespace rampart::app {

// Adds the collectors that read the login recorder's and the producer's own
// counters at render time. Call once at start.
void RegisterServiceMetrics();

// Counts one IPDisable call: its outcome ("ok" or "error"), its duration and
// the devices it wrote.
void CountIPDisable(bool ok, double seconds, size_t devices);

}  // namespace rampart::app
