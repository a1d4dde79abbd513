/*
 * Fills a route table with handlers that build every answer afresh per request: a fixed text, the
 * rendered metrics registry, or readiness results evaluated on the spot.
 */
#include "admin/health.h"

#include "metrics/metrics.h"

namespace rampart::admin {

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

void AddReadyRoute(RouteTable& routes, Readiness& readiness) {
  routes.Handle(std::string(kReadyPath), [&readiness](const HttpRequest&, HttpResponse& res) {
    // One evaluation feeds both the status and the body, so the code and the JSON cannot disagree.
    std::vector<NamedResult> results = readiness.Evaluate();
    res.status = Readiness::AllReady(results) ? 200 : 503;
    res.content_type = "application/json";
    res.body = Readiness::RenderJson(results);
  });
}

}  // namespace rampart::admin
