/*
 * Registers a liveness route and a metrics route, then serves the default route table from a
 * background thread. StartHealthCheck returns without waiting for the port to be bound, so a
 * listen failure shows up later, on that thread.
 */
#include "smtp/health.h"

#include <thread>

#include "logging/logger.h"
#include "metrics/metrics.h"

namespace rampart::smtp {

void AddHealthRoutes(RouteTable& routes) {
  routes.Handle(std::string(kHealthPath), [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.content_type = "text/plain; charset=utf-8";
    res.body = "ok";
  });
  routes.Handle(std::string(kMetricsPath), [](const HttpRequest&, HttpResponse& res) {
    res.status = 200;
    res.content_type = "text/plain; version=0.0.4; charset=utf-8";
    res.body = metrics::Metrics::Default().RenderText();
  });
}

void StartHealthCheck(const std::string& http_port, const std::string& http_bind) {
  AddHealthRoutes(RouteTable::Default());
  // The strings are captured by value because the detached thread outlives this call and its
  // reference parameters.
  std::thread([http_port, http_bind] {
    // Never stopped: it answers until the process ends.
    auto* server = new HttpServer(RouteTable::Default());
    Status st = server->Listen(http_bind, http_port);
    if (st.ok()) st = server->Serve();
    LOG_PANIC("failed to start health check service at prot {}", http_port);
  }).detach();
}

}  // namespace rampart::smtp
