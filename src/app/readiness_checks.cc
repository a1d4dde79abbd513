#include "app/readiness_checks.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "app/redis_init.h"
#include "base/mutex.h"
#include "redis/client.h"
#include "app/rpc_service.h"
#include "config/config.h"
#include "app/mail_relay.h"

namespace rampart::app {
namespace {

using admin::CheckResult;
using std::chrono::milliseconds;

std::atomic<bool> g_stopping{false};

// A probe slot that a later part of the process fills.
class ProbeSlot {
 public:
  void Set(std::function<CheckResult()> probe) {
    base::MutexLock lock(mu_);
    probe_ = std::move(probe);
  }
  // Runs under the lock, so that once Set(nullptr) returns no probe still
  // reads the object it captured. Probes are cheap reads.
  CheckResult Run() {
    base::MutexLock lock(mu_);
    return probe_ ? probe_() : CheckResult::NotReady("not started");
  }

 private:
  base::Mutex mu_;
  std::function<CheckResult()> probe_ GUARDED_BY(mu_);
};

ProbeSlot& KafkaSlot() {
  static auto* slot = new ProbeSlot();  // lives until the process ends
  return *slot;
}

ProbeSlot& LogServiceSlot() {
  static auto* slot = new ProbeSlot();
  return *slot;
}

// PINGs Redis on a one-connection client of its own, so that a busy or hung
// pool of the service does not hold the probe up.
CheckResult PingRedis() {
  static std::unique_ptr<redis::Client> client;  // only the readiness check's thread (one at a time)
  if (!client) {
    Result<redis::Options> options = RedisOptionsFromConfig(config::Data().redis);
    if (!options.has_value()) return CheckResult::NotReady(options.error().message());
    options->pool_size = 1;
    options->dial_timeout = milliseconds(500);
    options->io_timeout = milliseconds(500);
    options->failover_wait = milliseconds(0);  // a probe says what it finds, at once
    client = std::make_unique<redis::Client>(*options);
  }
  Status st = client->Ping();
  if (!st.ok()) return CheckResult::NotReady("PING: " + st.message());
  // Behind sentinels the master may move: say which one answered.
  if (client->options().sentinels.empty()) return CheckResult::Ready();
  return CheckResult::ReadyNoting("master " + client->master());
}

}  // namespace

void AddServiceReadinessChecks(admin::Readiness& readiness) {
  readiness.Add("stop", [] {
    return g_stopping.load() ? CheckResult::NotReady("stopping") : CheckResult::Ready();
  });
  readiness.Add("rpc", [] {
    return RivetServerListening() ? CheckResult::Ready() : CheckResult::NotReady("not listening");
  });
  readiness.Add("smtp", [] {
    return MailRelayListening() ? CheckResult::Ready() : CheckResult::NotReady("not listening");
  });
  readiness.Add("redis", PingRedis, milliseconds(1000));
  readiness.Add("kafka", [] { return KafkaSlot().Run(); });
  readiness.Add("logstore", [] { return LogServiceSlot().Run(); });
}

void MarkStopping() { g_stopping = true; }

void SetKafkaAssignmentProbe(std::function<CheckResult()> probe) { KafkaSlot().Set(std::move(probe)); }

void SetLogServiceProbe(std::function<CheckResult()> probe) { LogServiceSlot().Set(std::move(probe)); }

}  // namespace rampart::app
