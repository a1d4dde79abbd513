/*
 * Runs an HTTP server on a background thread, binding on the caller's thread first so that a bind
 * error is returned and no thread starts.
 */
#include "admin/health_server.h"

namespace rampart::admin {

HealthServer::HealthServer(const RouteTable& routes) : server_(routes) {}

HealthServer::~HealthServer() { Stop(); }

Status HealthServer::Start(const std::string& bind, const std::string& port,
                           std::function<void(const Status&)> on_failure) {
  Status st = server_.Listen(bind, port);
  if (!st.ok()) return st;
  thread_ = std::thread([this, on_failure = std::move(on_failure)] {
    Status served = server_.Serve();  // OK after Stop
    if (!served.ok() && on_failure) on_failure(served);
  });
  return Status::Ok();
}

void HealthServer::Stop() {
  server_.Close();
  // Not joinable if never started or already stopped.
  if (thread_.joinable()) thread_.join();
}

}  // namespace rampart::admin
