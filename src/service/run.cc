#include "service/run.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin/health_server.h"
#include "admin/service_notifier.h"
#include "service/config_check.h"
#include "service/health_check.h"
#include "service/running_service.h"
#include "service/signals.h"
#include "config/config.h"
#include "logging/logger.h"

namespace rampart::service {
namespace {

// The longest stop, from the signal to the last line.
constexpr std::chrono::seconds kStopLimit{28};

// Threads the process still runs (the last line's count).
int CountThreads() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Starts `task` on a thread of its own, counted by `running`.
void StartCounted(RunningService& running, std::function<void()> task) {
  running.Add();
  std::thread([&running, task = std::move(task)] {
    task();
    running.Done();
  }).detach();
}

// "SIGTERM" for 15.
std::string SignalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

void Run() { RunWith(DefaultTasks()); }

void RunWith(const ServiceTasks& tasks) {
  const std::vector<ConfigProblem> problems = FindConfigProblems(config::Data());
  if (!problems.empty()) RefuseToStart(problems);
  if (tasks.init_redis) tasks.init_redis();

  // Both live until the process ends: detached tasks may still touch them.
  static StopContext stop;
  static RunningService running;
  // The default route table's /ready refers to it.
  static admin::Readiness readiness;
  if (tasks.add_readiness_checks) tasks.add_readiness_checks(readiness);
  AddHealthRoutesAndMetrics(readiness);
  admin::HealthServer health(admin::RouteTable::Default());
  StartHealthServer(health, config::Data().http_bind, config::Data().http_port);

  if (tasks.login_pipeline) {
    StartCounted(running, [&tasks] {
      Status status = tasks.login_pipeline(stop);
      if (!status.ok()) LOG_PANIC("{}", status.message());
    });
  }
  if (tasks.mail_relay) {
    StartCounted(running, [&tasks] { tasks.mail_relay(stop); });
  }
  if (tasks.rpc_service) {
    StartCounted(running, [&tasks] { tasks.rpc_service(stop); });
  }
  if (tasks.ban_expiry) {
    StartCounted(running, [&tasks] { tasks.ban_expiry(stop); });
  }
  LOG_INFO("server running...");

  InstallTerminationSignals();
  admin::ServiceNotifier notifier(readiness);
  notifier.Start([] { LOG_INFO("service ready"); });
  const int sig = WaitFirstTerminationSignal();
  LOG_INFO("received {}, stopping", SignalName(sig));
  if (tasks.mark_stopping) tasks.mark_stopping();
  notifier.BeginStop();

  stop.Cancel();
  if (tasks.close_rpc_server) tasks.close_rpc_server();
  // Each task bounds its own waits (the producer's closing wait, the handlers' drain); this
  // bounds the whole, below the unit's TimeoutStopSec. What is not acknowledged by then is
  // delivered again after the restart.
  if (const int left = running.WaitFor(kStopLimit); left > 0) {
    LOG_ERROR("stop: {} tasks still running after {} s; exiting now, logins not acknowledged are delivered "
              "again after the restart", left, kStopLimit.count());
  }
  LOG_INFO("service exit. remaining threads: {}", CountThreads());
  health.Stop();
}

}  // namespace rampart::service
