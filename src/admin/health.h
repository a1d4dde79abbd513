// The routes of the health port, on a RouteTable:
//   "/test"    every method: 200, body "ok", "text/plain; charset=utf-8" (liveness)
//   "/metrics" the Default() metrics registry in the Prometheus text format
//   "/ready"   200 {"ready":true} when every readiness check passes, else 503
//              with the failing checks and why (application/json)
#pragma once

#include "admin/http_server.h"
#include "admin/readiness.h"

namespace rampart::admin {

inline constexpr std::string_view kHealthPath = "/test";
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kReadyPath = "/ready";

// Adds "/test" and "/metrics" to `routes`.
void AddHealthRoutes(RouteTable& routes);

// Adds "/ready" answering from `readiness`, which must outlive `routes`' use.
void AddReadyRoute(RouteTable& routes, Readiness& readiness);

}  // namespace rampart::admin
