// The service: the owner of the three jobs (login recording, device blacklisting, the mail
// relay) and of what they share (the log-service project, the Redis client, the metrics,
// the readiness), and the shell around them: the start order, the health port, the job
// threads, the stop sequence.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "admin/http_server.h"
#include "admin/readiness.h"
#include "base/stop_context.h"
#include "blacklist/blacklist_metrics.h"
#include "blacklist/blacklist_readiness.h"
#include "blacklist/decisions_init.h"
#include "blacklist/rpc_service.h"
#include "config/config.h"
#include "login/login_pipeline.h"
#include "logstore/project.h"
#include "mailrelay/mail_relay.h"
#include "metrics/metrics.h"
#include "redis/client.h"
#include "service/running_service.h"

namespace rampart::service {

// How Run ended.
enum class Stopped {
  kJoined,             // every job thread returned and was joined
  kJobsStillRunning,  // the stop's cap passed with job threads still running (they cannot be joined)
};

class Service {
 public:
  // `cfg` is the loaded configuration, read here once; `registry` the metrics /metrics renders,
  // which must outlive the service.
  Service(config::Config cfg, metrics::Metrics& registry);
  // Destroys the jobs in the reverse order of their making. REQUIRES: Run was not called or
  // returned kJoined (after kJobsStillRunning the process must end without destructors).
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Refuses a configuration with problems (FindConfigProblems: the process ends with status
  // 2), connects Redis, makes the jobs, starts the health port (http_port) and one thread per
  // job, blocks until the first termination signal, then stops: the readiness fails, the
  // service manager is told STOPPING=1, every job is cancelled and the RPC server closed, and
  // the job threads are waited for (28 s at most) and joined. The health port serves from
  // before the job threads start until after the last line; the service manager is told
  // READY=1 once every readiness check passes. Once per service.
  Stopped Run();

 private:
  // The jobs and what they share, in the order of the start.
  void MakeJobs();
  // "stop", "rpc", "smtp", "redis", "kafka", "logstore", in this order (the order of /ready).
  void AddReadinessChecks();
  // Runs `job` on a thread of its own, counted by running_.
  void StartJob(std::function<void()> job);

  const config::Config cfg_;
  metrics::Metrics& registry_;
  admin::RouteTable routes_;  // of the health port
  admin::Readiness readiness_;
  std::atomic<bool> stopping_{false};  // the stop has begun: the readiness fails
  StopContext stop_;
  RunningService running_;
  std::vector<std::thread> threads_;  // one per job; joined by Run

  // Made by MakeJobs in this order, destroyed in the reverse one.
  std::unique_ptr<logstore::Project> project_;
  std::unique_ptr<login::LoginPipeline> login_;
  std::unique_ptr<blacklist::BlacklistMetrics> blacklist_metrics_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<blacklist::DecisionService> decisions_;  // null without a decisions record
  std::unique_ptr<blacklist::RedisProbe> redis_probe_;
  std::unique_ptr<mailrelay::MailRelay> relay_;
  std::unique_ptr<blacklist::RpcService> rpc_;
};

}  // namespace rampart::service
