// Device blacklisting's metrics on /metrics: IPDisable calls, devices blacklisted, refused
// callers and calls, the Redis master changes, and the decisions ledger's decisions, lifts
// and gauges.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "decisions/ledger.h"
#include "metrics/metrics.h"

namespace rampart::blacklist {

// Thread-safety: every method from any thread.
class BlacklistMetrics {
 public:
  // Registers the counters in `registry` (each with a fixed label set at 0 until its first
  // event, so that an increase() over the first event sees it) and the collector of the
  // decisions gauges. `registry` must render no more once this object is gone.
  explicit BlacklistMetrics(metrics::Metrics& registry);
  BlacklistMetrics(const BlacklistMetrics&) = delete;
  BlacklistMetrics& operator=(const BlacklistMetrics&) = delete;

  // Counts one IPDisable call: its outcome ("ok" or "error"), its duration and
  // the devices it wrote.
  void CountIPDisable(bool ok, double seconds, size_t devices);

  // Counts one recorded decision, the devices it banned and the allowlisted ones it skipped.
  void CountDecision(size_t banned, size_t skipped);

  // Counts the devices of one lifted decision by outcome.
  void CountLift(const decisions::LiftCounts& counts);

  // Counts one sweep for expired decisions that failed.
  void CountLiftFailure();

  // Counts one RPC connection refused for its peer address.
  void CountRefusedCaller();

  // Sets the active-decisions and banned-devices gauges; they are exported from the
  // first call on (only the decisions ledger's expiry task calls it).
  void SetDecisionGauges(const decisions::ActiveTotals& totals);

  // Counts one IPDisable call refused before it wrote anything, by reason ("max_devices").
  void CountRefusedCall(std::string_view reason);

  // Counts one RPC call refused for its token, by reason ("missing", "wrong").
  void CountUnauthorized(std::string_view reason);

  // Counts one simulated IPDisable call.
  void CountSimulatedCall();

  // Counts one change of the Redis master the sentinels named.
  void CountMasterChange();

  // The registry the counters are in, for the parts that count their own (the ban notifier).
  metrics::Metrics& registry() { return registry_; }

 private:
  void RenderDecisionGauges(std::string& out) const;
  metrics::Counter& RefusedCalls(std::string_view reason);
  metrics::Counter& UnauthorizedCalls(std::string_view reason);

  metrics::Metrics& registry_;
  metrics::Counter& rpc_ok_;
  metrics::Counter& rpc_failed_;
  metrics::Histogram& rpc_seconds_;
  metrics::Counter& blacklisted_;
  metrics::Counter& refused_;
  metrics::Counter& decisions_;
  metrics::Counter& decision_devices_;
  metrics::Counter& allowlisted_;
  metrics::Counter& lift_restored_;
  metrics::Counter& lift_removed_;
  metrics::Counter& lift_covered_;
  metrics::Counter& lift_changed_;
  metrics::Counter& lift_failures_;
  metrics::Counter& simulated_;
  metrics::Counter& master_changes_;

  // The decisions gauges, set by the expiry task; rendered once it has set them.
  std::atomic<bool> decision_gauges_set_{false};
  std::atomic<int64_t> active_decisions_{0};
  std::atomic<int64_t> active_devices_{0};
};

}  // namespace rampart::blacklist
