// The health port as the service runs it: /test, /metrics and /ready on the
// service's route table, the process and build metrics, and the server started on
// ":" + http_port.
#pragma once

#include <string>

#include "admin/health_server.h"
#include "admin/readiness.h"
#include "metrics/metrics.h"

namespace rampart::service {

// The panic line of a health port that cannot listen or serve; {} is http_port
// ("prot" is spelt so).
inline constexpr char kHealthStartFailedFmt[] = "failed to start health check service at prot {}";

// Adds the routes /test, /metrics and /ready (answering from `readiness`) to `routes`, and
// the process and readiness metrics to `registry` (the one /metrics renders). Once per
// process; `readiness` must outlive the server of `routes`.
void AddHealthRoutesAndMetrics(admin::RouteTable& routes, admin::Readiness& readiness, metrics::Metrics& registry);

// Starts `server` on `bind` (empty: every address) and `port`. Failing to listen or, later, to serve logs
// "failed to start health check service at prot <port>" at panic level,
// which ends the process.
void StartHealthServer(admin::HealthServer& server, const std::string& bind,
                       const std::string& port);

}  // namespace rampart::service
