#include "login/login_readiness.h"

#include "base/mutex.h"

namespace rampart::login {
namespace {

using admin::CheckResult;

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

}  // namespace

void AddLoginReadinessChecks(admin::Readiness& readiness) {
  readiness.Add("kafka", [] { return KafkaSlot().Run(); });
  readiness.Add("logstore", [] { return LogServiceSlot().Run(); });
}

void SetKafkaAssignmentProbe(std::function<CheckResult()> probe) { KafkaSlot().Set(std::move(probe)); }

void SetLogServiceProbe(std::function<CheckResult()> probe) { LogServiceSlot().Set(std::move(probe)); }

}  // namespace rampart::login
