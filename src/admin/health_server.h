// The health port's server with an owner: Start listens at once and serves on
// a thread of its own; Stop (or the destructor) closes it and joins.
//
// Thread-safety: Start and Stop from one thread; the failure callback runs on
// the serving thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "admin/http_server.h"
#include "base/status.h"

namespace rampart::admin {

class HealthServer {
 public:
  // Serves the routes of `routes`, which must outlive the server.
  explicit HealthServer(const RouteTable& routes);
  ~HealthServer();  // Stop.
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  // Binds `bind` (empty: every address) and `port` (an error when it cannot)
  // and serves on a new thread. If serving later fails, `on_failure` gets the
  // error (not after Stop).
  Status Start(const std::string& bind, const std::string& port,
               std::function<void(const Status&)> on_failure);
  // The same on every address.
  Status Start(const std::string& port, std::function<void(const Status&)> on_failure) {
    return Start("", port, std::move(on_failure));
  }
  uint16_t port() const { return server_.port(); }

  // Closes the listener and every connection; joins the serving thread. Idempotent.
  void Stop();

 private:
  HttpServer server_;
  std::thread thread_;
};

}  // namespace rampart::admin
