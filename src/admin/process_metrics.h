// The standard process_* families (CPU seconds, resident and virtual memory,
// open and maximum descriptors, threads, start time) read from /proc at each
// scrape, and rampart_build_info{version,commit} 1, added to a registry as
// collectors.
#pragma once

#include <string>

#include "metrics/metrics.h"

namespace rampart::admin {

void AddProcessMetrics(metrics::Metrics& registry);

void AddBuildInfoMetric(metrics::Metrics& registry, const std::string& version,
                        const std::string& commit);

// The families AddProcessMetrics renders, as text (for tests).
std::string RenderProcessMetrics();

}  // namespace rampart::admin
