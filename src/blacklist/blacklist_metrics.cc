/*
 * Turns blacklisting events into counter increments in the process's default metrics registry.
 * Instruments with fixed labels are looked up once and kept as references, while counters labelled
 * with a reason are looked up again on each event. The two decision gauges stay outside the
 * registry as atomics, which a collector prints as text once the first totals have arrived.
 * RegisterBlacklistMetrics has to run at start, because it adds that collector and creates the
 * known series before their first event.
 */
#include "blacklist/blacklist_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "metrics/metrics.h"

namespace rampart::blacklist {
namespace {

// Appends the header that has to stand before a metric's samples in the Prometheus text format.
// The texts go in as they are, so `help` must hold no newline or backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The counters and histograms the service updates itself, registered together at start so
// that every one with a fixed label set reads 0 from the first scrape: an increase() over
// the first event then sees it.
struct Instruments {
  // Instrument() fills these by position, and apart from rpc_seconds they share one type: two
  // swapped entries would compile and count under each other's name.
  metrics::Counter& rpc_ok;
  metrics::Counter& rpc_failed;
  metrics::Histogram& rpc_seconds;
  metrics::Counter& blacklisted;
  metrics::Counter& refused;
  metrics::Counter& decisions;
  metrics::Counter& decision_devices;
  metrics::Counter& allowlisted;
  metrics::Counter& lift_restored;
  metrics::Counter& lift_removed;
  metrics::Counter& lift_covered;
  metrics::Counter& lift_changed;
  metrics::Counter& lift_failures;
};

// Looks the instruments up on the first call and gives the same references from then on.
// Initialization of a function-local static runs once even when several threads make the first
// call together.
Instruments& Instrument() {
  // Shared by the series that differ in labels alone, so that name and help text cannot drift
  // apart within a family.
  static constexpr char kRpcCalls[] = "rampart_rpc_calls_total";
  static constexpr char kRpcCallsHelp[] = "RPC calls by method and outcome.";
  static constexpr char kLifted[] = "rampart_decision_devices_lifted_total";
  static constexpr char kLiftedHelp[] = "Devices of lifted decisions by outcome.";
  auto& r = metrics::Metrics::Default();
  static Instruments m{
      r.GetCounter(kRpcCalls, kRpcCallsHelp, {{"method", "IPDisable"}, {"status", "ok"}}),
      r.GetCounter(kRpcCalls, kRpcCallsHelp, {{"method", "IPDisable"}, {"status", "error"}}),
      r.GetHistogram("rampart_rpc_call_seconds", "RPC call duration.",
                     metrics::Histogram::DefaultSecondsBuckets(), {{"method", "IPDisable"}}),
      r.GetCounter("rampart_devices_blacklisted_total", "Device codes written to userweight."),
      r.GetCounter("rampart_rpc_refused_connections_total",
                   "RPC connections closed at accept: peer not in rivet_allow."),
      r.GetCounter("rampart_decisions_total", "IPDisable decisions recorded."),
      r.GetCounter("rampart_decision_devices_banned_total", "Devices banned by recorded decisions."),
      r.GetCounter("rampart_decision_allowlisted_total", "Devices skipped as never banned."),
      r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "restored"}}),
      r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "removed"}}),
      r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "covered"}}),
      r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "changed"}}),
      r.GetCounter("rampart_decision_lift_failures_total",
                   "Sweeps for expired decisions that failed (the decisions stay banned until one succeeds)."),
  };
  return m;
}

// The decisions gauges, set by the expiry task; rendered once it has set them.
std::atomic<bool> decision_gauges_set{false};
// Two separate atomics: a scrape during an update may pair the new number of decisions with the
// previous number of devices.
std::atomic<int64_t> active_decisions{0};
std::atomic<int64_t> active_devices{0};

void RenderDecisionGauges(std::string& out) {
  // Pairs with the release store in SetDecisionGauges: whoever reads true here also sees the first
  // totals, so the initial zeros are not exported as if they had been measured.
  if (!decision_gauges_set.load(std::memory_order_acquire)) return;
  Family(out, "rampart_decisions_active", "gauge", "Decisions not lifted yet.");
  out += fmt::format("rampart_decisions_active {}\n", active_decisions.load(std::memory_order_relaxed));
  Family(out, "rampart_banned_devices", "gauge",
         "Devices banned by the decisions not lifted yet (a device two of them ban counts twice).");
  out += fmt::format("rampart_banned_devices {}\n", active_devices.load(std::memory_order_relaxed));
}

// Each distinct `reason` makes a time series of its own, so pass words from a small fixed set, not
// text taken from a request.
metrics::Counter& RefusedCalls(std::string_view reason) {
  return metrics::Metrics::Default().GetCounter("rampart_ipdisable_refused_total",
                                                "IPDisable calls refused before writing, by reason.",
                                                {{"reason", std::string(reason)}});
}

metrics::Counter& UnauthorizedCalls(std::string_view reason) {
  return metrics::Metrics::Default().GetCounter("rampart_rpc_unauthorized_total",
                                                "RPC calls refused for a missing or wrong token, by reason.",
                                                {{"reason", std::string(reason)}});
}

metrics::Counter& SimulatedCalls() {
  return metrics::Metrics::Default().GetCounter("rampart_ipdisable_simulated_total",
                                                "IPDisable calls simulated: recorded, nothing written.");
}

}  // namespace

void RegisterBlacklistMetrics() {
  // Called for its side effect: the first call creates the series.
  Instrument();
  metrics::Metrics::Default().AddCollector(RenderDecisionGauges);
  // Shown at 0 from the first scrape.
  RefusedCalls("max_devices");
  // These two words must match what TokenCheckReason returns, or the series created here stay at 0
  // while others do the counting.
  UnauthorizedCalls("missing");
  UnauthorizedCalls("wrong");
  SimulatedCalls();
}

// A reason that RegisterBlacklistMetrics does not create gets its series with its first event, and
// an increase() over that event misses it.
void CountRefusedCall(std::string_view reason) { RefusedCalls(reason).Inc(); }

void CountUnauthorized(std::string_view reason) { UnauthorizedCalls(reason).Inc(); }

void CountSimulatedCall() { SimulatedCalls().Inc(); }

// Duration and devices are recorded whatever `ok` says: a failed call goes into the same
// histogram, and devices it wrote before failing still count when passed in.
void CountIPDisable(bool ok, double seconds, size_t devices) {
  Instruments& m = Instrument();
  (ok ? m.rpc_ok : m.rpc_failed).Inc();
  m.rpc_seconds.Observe(seconds);
  m.blacklisted.Inc(devices);
}

// A decision that bans 5 devices and skips 2 adds 1, 5 and 2 to the three counters.
void CountDecision(size_t banned, size_t skipped) {
  Instruments& m = Instrument();
  m.decisions.Inc();
  m.decision_devices.Inc(banned);
  m.allowlisted.Inc(skipped);
}

// One device falls under one outcome: a lift with 1 restored, 1 removed, 2 covered and 1 changed
// adds 5 over the family.
void CountLift(const decisions::LiftCounts& counts) {
  Instruments& m = Instrument();
  m.lift_restored.Inc(counts.restored);
  m.lift_removed.Inc(counts.removed);
  m.lift_covered.Inc(counts.covered);
  m.lift_changed.Inc(counts.changed);
}

void CountRefusedCaller() { Instrument().refused.Inc(); }

void CountLiftFailure() { Instrument().lift_failures.Inc(); }

void SetDecisionGauges(const decisions::ActiveTotals& totals) {
  active_decisions.store(totals.decisions, std::memory_order_relaxed);
  active_devices.store(totals.devices, std::memory_order_relaxed);
  // Has to stay the last store, since it publishes the two before it.
  decision_gauges_set.store(true, std::memory_order_release);
}

}  // namespace rampart::blacklist
