#include "smtp/health.h"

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

}  // namespace rampart::smtp
