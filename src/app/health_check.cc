/*
 * Adds the health, readiness and process metrics to the process-wide default route table and
 * registry, and starts an HTTP server whose start failure is logged at panic level.
 */
#include "app/health_check.h"

#include "admin/health.h"
#include "admin/process_metrics.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace rampart::app {

void AddHealthRoutesAndMetrics(admin::Readiness& readiness) {
  admin::RouteTable& routes = admin::RouteTable::Default();
  admin::AddHealthRoutes(routes);
  admin::AddReadyRoute(routes, readiness);
  metrics::Metrics& registry = metrics::Metrics::Default();
  admin::AddProcessMetrics(registry);
}

void StartHealthServer(admin::HealthServer& server, const std::string& bind,
                       const std::string& port) {
  // The callback holds its own copy of port, so it stays valid if called after this function has
  // returned.
  Status st = server.Start(bind, port, [port](const Status&) {
    LOG_PANIC(kHealthStartFailedFmt, port);
  });
  if (!st.ok()) LOG_PANIC(kHealthStartFailedFmt, port);
}

}  // namespace rampart::app
