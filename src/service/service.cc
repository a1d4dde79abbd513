/*
 * Runs the daemon from its configuration to an ordered stop. Run makes the jobs, then the
 * readiness checks that call into them, and only then opens the health port and starts the job
 * threads. The threads share stop_, which tells them to end, and running_, which counts them:
 * waiting on a count can have a time limit, which joining a std::thread cannot.
 */
#include "service/service.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <string>

#include "admin/health_server.h"
#include "admin/service_notifier.h"
#include "blacklist/redis_init.h"
#include "logging/logger.h"
#include "login/login_metrics.h"
#include "service/config_check.h"
#include "service/health_check.h"
#include "service/signals.h"

namespace rampart::service {
namespace {

using admin::CheckResult;

// The longest stop, from the signal to the last line.
constexpr std::chrono::seconds kStopLimit{28};

// Threads the process still runs (the last line's count).
int CountThreads() {
  DIR* dir = opendir("/proc/self/task");
  // A count of 0 means it could not be read, since a running process has at least one thread.
  if (dir == nullptr) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and ".."; each other entry is one thread.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// "SIGTERM" for 15.
std::string SignalName(int sig) {
  // Null for a number that has no signal name. WaitFirstTerminationSignal returns 0 when its read
  // fails, which is logged as "signal 0".
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

Service::Service(config::Config cfg, metrics::Metrics& registry) : cfg_(std::move(cfg)), registry_(registry) {}

Service::~Service() {
  // Finds nothing after kJoined, since Run has cleared the vector. A thread still in it must be
  // joined, because destroying a joinable std::thread terminates the process.
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

// The order follows the dependencies: later jobs are given references to *project_, *redis_ and
// *blacklist_metrics_, which must exist by then and outlive them.
void Service::MakeJobs() {
  // Login recording: its project is also the one the device query of IPDisable reads.
  Result<std::unique_ptr<logstore::Project>> project = login::OpenLoginProject(cfg_.sls);
  if (!project.has_value()) LOG_PANIC("{}", project.error().message());
  project_ = std::move(*project);
  login_ = std::make_unique<login::LoginPipeline>(
      *project_, registry_, login::LoginPipelineConfig{.kafka = cfg_.kafka, .worker_count = cfg_.worker_count});
  // The login collector before the decisions one: /metrics keeps its order.
  login::AddLoginMetrics(registry_, *login_);
  blacklist_metrics_ = std::make_unique<blacklist::BlacklistMetrics>(registry_);
  mailrelay::RegisterRelayMetrics();

  // Device blacklisting.
  redis_ = blacklist::ConnectRedis(cfg_.redis, *blacklist_metrics_);
  // Without a decisions record the pointer stays null; rpc_ is handed that null below, and Run
  // starts no expiry job.
  if (cfg_.has_decisions) {
    decisions_ = std::make_unique<blacklist::DecisionService>(*redis_, cfg_.decisions, *blacklist_metrics_);
  }
  redis_probe_ = std::make_unique<blacklist::RedisProbe>(cfg_.redis);

  relay_ = std::make_unique<mailrelay::MailRelay>(mailrelay::MailRelayOptions(cfg_));
  rpc_ = std::make_unique<blacklist::RpcService>(blacklist::RpcServiceOptionsFromConfig(cfg_), *project_, *redis_,
                                                 decisions_.get(), *blacklist_metrics_);
}

// The checks dereference the jobs when they are called, so MakeJobs must have run before the
// health port or the notifier can ask.
void Service::AddReadinessChecks() {
  readiness_.Add("stop", [this] { return stopping_.load() ? CheckResult::NotReady("stopping") : CheckResult::Ready(); });
  readiness_.Add("rpc", [this] { return rpc_->Readiness(); });
  readiness_.Add("smtp", [this] { return relay_->Readiness(); });
  readiness_.Add("redis", [this] { return redis_probe_->Check(); }, std::chrono::milliseconds(1000));
  readiness_.Add("kafka", [this] { return login_->KafkaCheck(); });
  readiness_.Add("logstore", [this] { return login_->LogServiceCheck(); });
}

void Service::StartJob(std::function<void()> job) {
  // Counted before the thread exists. Were it counted inside the thread, a stop could see zero
  // while a job was still about to start.
  running_.Add();
  threads_.emplace_back([this, job = std::move(job)] {
    job();
    running_.Done();
  });
}

Stopped Service::Run() {
  const std::vector<ConfigProblem> problems = FindConfigProblems(cfg_);
  if (!problems.empty()) RefuseToStart(problems);
  MakeJobs();
  AddReadinessChecks();
  AddHealthRoutesAndMetrics(routes_, readiness_, registry_);
  admin::HealthServer health(routes_);
  StartHealthServer(health, cfg_.http_bind, cfg_.http_port);

  StartJob([this] {
    Status status = login_->Run(stop_);
    if (!status.ok()) LOG_PANIC("{}", status.message());
  });
  StartJob([this] { relay_->Run(stop_); });
  StartJob([this] { rpc_->Run(stop_); });
  if (decisions_ != nullptr) StartJob([this] { decisions_->RunExpiry(stop_); });
  LOG_INFO("server running...");

  // Until this call a termination signal has its earlier effect, by default the end of the process
  // without the stop sequence.
  InstallTerminationSignals();
  admin::ServiceNotifier notifier(readiness_);
  notifier.Start([] { LOG_INFO("service ready"); });
  const int sig = WaitFirstTerminationSignal();
  LOG_INFO("received {}, stopping", SignalName(sig));
  // Set before the jobs are cancelled, so that readiness already fails while they wind down.
  stopping_ = true;
  notifier.BeginStop();

  stop_.Cancel();
  rpc_->Close();
  // Each job bounds its own waits (the producer's closing wait, the handlers' drain); this
  // bounds the whole, below the unit's TimeoutStopSec. What is not acknowledged by then is
  // delivered again after the restart.
  if (const int left = running_.WaitFor(kStopLimit); left > 0) {
    LOG_ERROR("stop: {} tasks still running after {} s; exiting now, logins not acknowledged are delivered "
              "again after the restart", left, kStopLimit.count());
    LOG_INFO("service exit. remaining threads: {}", CountThreads());
    health.Stop();
    // threads_ still holds running threads here; the destructor would block joining them.
    return Stopped::kJobsStillRunning;
  }
  // The count is zero, so each thread is past its job and the joins are short. They are still
  // needed, as Done() runs on the thread just before it ends.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  LOG_INFO("service exit. remaining threads: {}", CountThreads());
  health.Stop();
  return Stopped::kJoined;
}

}  // namespace rampart::service
