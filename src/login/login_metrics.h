// Login recording's metrics on /metrics, read at render time from the recorder's, the
// consumer's and the log-service producer's own counters: login messages handled and
// unacknowledged, whether fetching is paused, and the records the producer sent and gave up.
#pragma once

#include "login/login_pipeline.h"
#include "metrics/metrics.h"

namespace rampart::login {

// Adds the collector of `pipeline`'s metrics to `registry`, which must render no more once
// the pipeline is gone. Once per pipeline.
void AddLoginMetrics(metrics::Metrics& registry, const LoginPipeline& pipeline);

}  // namespace rampart::login
