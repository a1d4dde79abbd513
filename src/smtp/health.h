// The health check and the metrics page, routes of a RouteTable:
//   "/test"    every method: 200, body "ok", "text/plain; charset=utf-8"
//   "/metrics" the Default() metrics registry in the Prometheus text format
#pragma once

#include "smtp/http_server.h"

namespace rampart::smtp {

inline constexpr std::string_view kHealthPath = "/test";
inline constexpr std::string_view kMetricsPath = "/metrics";

// Adds both routes to `routes`.
void AddHealthRoutes(RouteTable& routes);

}  // namespace rampart::smtp
