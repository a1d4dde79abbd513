// The health check and the metrics page, routes of a RouteTable:
//   "/test"    every method: 200, body "ok", "text/plain; charset=utf-8"
//   "/metrics" the Default() metrics registry in the Prometheus text format
#pragma once

#include <string>

#include "smtp/http_server.h"

namespace rampart::smtp {

inline constexpr std::string_view kHealthPath = "/test";
inline constexpr std::string_view kMetricsPath = "/metrics";

// Adds both routes to `routes`.
void AddHealthRoutes(RouteTable& routes);

// Starts the health check on `http_bind` (empty: all local addresses) and
// `http_port` on a thread of its own that runs until the process ends (the
// routes of AddHealthRoutes on RouteTable::Default()). Failing to listen or
// serve logs "failed to start health check service at prot <port>" at panic
// level, which ends the process.
void StartHealthCheck(const std::string& http_port, const std::string& http_bind = "");

}  // namespace rampart::smtp
