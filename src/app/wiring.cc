// The service's own tasks plugged into the shell.
#include "app/decisions_init.h"
#include "app/login_recorder.h"
#include "app/readiness_checks.h"
#include "app/mail_relay.h"
#include "app/redis_init.h"
#include "app/rpc_service.h"
#include "app/run.h"
#include "app/service_metrics.h"

namespace rampart::app {

// Registers the metrics collector, then binds the real subsystems to the shell's slots without
// starting them. InitDecisions runs inside the init_redis slot, after InitRedis, so RunWith has
// completed both before it starts the first task thread.
ServiceTasks DefaultTasks() {
  RegisterServiceMetrics();
  ServiceTasks tasks;
  tasks.init_redis = [] {
    InitRedis();
    InitDecisions();
  };
  tasks.ban_expiry = RunBanExpiry;
  tasks.login_pipeline = [](StopContext& stop) { return RunLoginPipeline(stop); };
  tasks.mail_relay = RunMailRelay;
  tasks.rpc_service = RunRivetService;
  tasks.close_rpc_server = CloseRivetServer;
  tasks.add_readiness_checks = AddServiceReadinessChecks;
  tasks.mark_stopping = MarkStopping;
  return tasks;
}

}  // namespace rampart::app
