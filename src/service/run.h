// The service shell: start-up order, the counted service tasks, the stop sequence.
#pragma once

#include <functional>

#include "admin/readiness.h"
#include "base/status.h"
#include "base/stop_context.h"

namespace rampart::service {

// The plug-in points the service tasks fill. An empty function is skipped, so
// the shell runs (and stops in order) before every subsystem is wired in.
struct ServiceTasks {
  std::function<void()> init_redis;                    // returns only on success
  std::function<Status(StopContext&)> login_pipeline;  // runs until stop; error = cannot start / close failed
  std::function<void(StopContext&)> mail_relay;        // runs until stop
  std::function<void(StopContext&)> rpc_service;       // runs until the RPC server is closed
  std::function<void(StopContext&)> ban_expiry;        // runs until stop
  std::function<void()> close_rpc_server;              // stop step 2; safe before the server exists
  std::function<void(admin::Readiness&)> add_readiness_checks;  // what /ready and READY=1 wait for
  std::function<void()> mark_stopping;                 // the stop has begun (readiness fails from then on)
};

// The tasks of the full service (wiring.cc).
ServiceTasks DefaultTasks();

// Starts the service with the default tasks, blocks until a termination signal,
// stops in order and returns. The health port (http_port) serves from before
// the tasks start until after the last line; the service manager is told
// READY=1 once every readiness check passes and STOPPING=1 when the stop begins.
void Run();

// Run with explicit tasks.
void RunWith(const ServiceTasks& tasks);

}  // namespace rampart::service
