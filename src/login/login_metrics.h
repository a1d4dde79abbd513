// Login recording's metrics on /metrics, read at render time from the recorder's, the
// consumer's and the log-service producer's own counters: login messages handled and
// unacknowledged, whether fetching is paused, and the records the producer sent and gave up.
#pragma once

namespace rampart::login {

// Adds the collector to the default registry. Call once at start.
void RegisterLoginMetrics();

}  // namespace rampart::login
