// The service's own tasks plugged into the shell.
#include "blacklist/blacklist_metrics.h"
#include "blacklist/decisions_init.h"
#include "blacklist/redis_init.h"
#include "blacklist/rpc_service.h"
#include "login/login_metrics.h"
#include "login/login_recorder.h"
#include "mailrelay/mail_relay.h"
#include "service/readiness_checks.h"
#include "service/run.h"

namespace rampart::service {

ServiceTasks DefaultTasks() {
  // The login collector before the decisions one: /metrics keeps its order.
  login::RegisterLoginMetrics();
  blacklist::RegisterBlacklistMetrics();
  mailrelay::RegisterRelayMetrics();
  ServiceTasks tasks;
  tasks.init_redis = [] {
    blacklist::InitRedis();
    blacklist::InitDecisions();
  };
  tasks.ban_expiry = blacklist::RunBanExpiry;
  tasks.login_pipeline = [](StopContext& stop) { return login::RunLoginPipeline(stop); };
  tasks.mail_relay = mailrelay::RunMailRelay;
  tasks.rpc_service = blacklist::RunRivetService;
  tasks.close_rpc_server = blacklist::CloseRivetServer;
  tasks.add_readiness_checks = AddServiceReadinessChecks;
  tasks.mark_stopping = MarkStopping;
  return tasks;
}

}  // namespace rampart::service
