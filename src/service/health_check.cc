#include "service/health_check.h"

#include "admin/health.h"
#include "admin/process_metrics.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace rampart::service {

void AddHealthRoutesAndMetrics(admin::Readiness& readiness) {
  admin::RouteTable& routes = admin::RouteTable::Default();
  admin::AddHealthRoutes(routes);
  admin::AddReadyRoute(routes, readiness);
  metrics::Metrics& registry = metrics::Metrics::Default();
  admin::AddProcessMetrics(registry);
  // The same checks /ready runs (Redis's is cached for a second), so that alerts and the
  // dashboard see what the probes see.
  registry.AddCollector(
      [&readiness](std::string& out) { out += admin::Readiness::RenderMetrics(readiness.Evaluate()); });
}

void StartHealthServer(admin::HealthServer& server, const std::string& bind,
                       const std::string& port) {
  Status st = server.Start(bind, port, [port](const Status&) {
    LOG_PANIC(kHealthStartFailedFmt, port);
  });
  if (!st.ok()) LOG_PANIC(kHealthStartFailedFmt, port);
}

}  // namespace rampart::service
