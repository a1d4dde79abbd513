// The health port as the service runs it: /test, /metrics and /ready on the
// process-wide default route table, the process and build metrics, and the
// server started on ":" + http_port.
#pragma once

#include <string>

#include "admin/health_server.h"
#include "admin/readiness.h"

namespace rampart::service {

// The panic line of a health port that cannot listen or serve; {} is http_port
// ("prot" is spelt so).
inline constexpr char kHealthStartFailedFmt[] = "failed to start health check service at prot {}";

// Adds the routes (with /ready answering from `readiness`) and the process
// metrics. Once per process.
void AddHealthRoutesAndMetrics(admin::Readiness& readiness);

// Starts `server` on `bind` (empty: every address) and `port`. Failing to listen or, later, to serve logs
// "failed to start health check service at prot <port>" at panic level,
// which ends the process.
void StartHealthServer(admin::HealthServer& server, const std::string& bind,
                       const std::string& port);

}  // namespace rampart::service
