#include "blacklist/blacklist_metrics.h"

#include <fmt/format.h>

namespace rampart::blacklist {
namespace {

constexpr char kRpcCalls[] = "rampart_rpc_calls_total";
constexpr char kRpcCallsHelp[] = "RPC calls by method and outcome.";
constexpr char kLifted[] = "rampart_decision_devices_lifted_total";
constexpr char kLiftedHelp[] = "Devices of lifted decisions by outcome.";

void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

BlacklistMetrics::BlacklistMetrics(metrics::Metrics& r)
    : registry_(r),
      rpc_ok_(r.GetCounter(kRpcCalls, kRpcCallsHelp, {{"method", "IPDisable"}, {"status", "ok"}})),
      rpc_failed_(r.GetCounter(kRpcCalls, kRpcCallsHelp, {{"method", "IPDisable"}, {"status", "error"}})),
      rpc_seconds_(r.GetHistogram("rampart_rpc_call_seconds", "RPC call duration.",
                                  metrics::Histogram::DefaultSecondsBuckets(), {{"method", "IPDisable"}})),
      blacklisted_(r.GetCounter("rampart_devices_blacklisted_total", "Device codes written to userweight.")),
      refused_(r.GetCounter("rampart_rpc_refused_connections_total",
                            "RPC connections closed at accept: peer not in rivet_allow.")),
      decisions_(r.GetCounter("rampart_decisions_total", "IPDisable decisions recorded.")),
      decision_devices_(r.GetCounter("rampart_decision_devices_banned_total", "Devices banned by recorded decisions.")),
      allowlisted_(r.GetCounter("rampart_decision_allowlisted_total", "Devices skipped as never banned.")),
      lift_restored_(r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "restored"}})),
      lift_removed_(r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "removed"}})),
      lift_covered_(r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "covered"}})),
      lift_changed_(r.GetCounter(kLifted, kLiftedHelp, {{"outcome", "changed"}})),
      lift_failures_(r.GetCounter(
          "rampart_decision_lift_failures_total",
          "Sweeps for expired decisions that failed (the decisions stay banned until one succeeds).")),
      simulated_(r.GetCounter("rampart_ipdisable_simulated_total",
                              "IPDisable calls simulated: recorded, nothing written.")),
      master_changes_(r.GetCounter("rampart_redis_master_changes_total",
                                   "Times the sentinels named another Redis master.")) {
  r.AddCollector([this](std::string& out) { RenderDecisionGauges(out); });
  // Shown at 0 from the first scrape.
  RefusedCalls("max_devices");
  UnauthorizedCalls("missing");
  UnauthorizedCalls("wrong");
}

void BlacklistMetrics::RenderDecisionGauges(std::string& out) const {
  if (!decision_gauges_set_.load(std::memory_order_acquire)) return;
  Family(out, "rampart_decisions_active", "gauge", "Decisions not lifted yet.");
  out += fmt::format("rampart_decisions_active {}\n", active_decisions_.load(std::memory_order_relaxed));
  Family(out, "rampart_banned_devices", "gauge",
         "Devices banned by the decisions not lifted yet (a device two of them ban counts twice).");
  out += fmt::format("rampart_banned_devices {}\n", active_devices_.load(std::memory_order_relaxed));
}

metrics::Counter& BlacklistMetrics::RefusedCalls(std::string_view reason) {
  return registry_.GetCounter("rampart_ipdisable_refused_total", "IPDisable calls refused before writing, by reason.",
                              {{"reason", std::string(reason)}});
}

metrics::Counter& BlacklistMetrics::UnauthorizedCalls(std::string_view reason) {
  return registry_.GetCounter("rampart_rpc_unauthorized_total",
                              "RPC calls refused for a missing or wrong token, by reason.",
                              {{"reason", std::string(reason)}});
}

void BlacklistMetrics::CountRefusedCall(std::string_view reason) { RefusedCalls(reason).Inc(); }

void BlacklistMetrics::CountUnauthorized(std::string_view reason) { UnauthorizedCalls(reason).Inc(); }

void BlacklistMetrics::CountSimulatedCall() { simulated_.Inc(); }

void BlacklistMetrics::CountIPDisable(bool ok, double seconds, size_t devices) {
  (ok ? rpc_ok_ : rpc_failed_).Inc();
  rpc_seconds_.Observe(seconds);
  blacklisted_.Inc(devices);
}

void BlacklistMetrics::CountDecision(size_t banned, size_t skipped) {
  decisions_.Inc();
  decision_devices_.Inc(banned);
  allowlisted_.Inc(skipped);
}

void BlacklistMetrics::CountLift(const decisions::LiftCounts& counts) {
  lift_restored_.Inc(counts.restored);
  lift_removed_.Inc(counts.removed);
  lift_covered_.Inc(counts.covered);
  lift_changed_.Inc(counts.changed);
}

void BlacklistMetrics::CountRefusedCaller() { refused_.Inc(); }

void BlacklistMetrics::CountLiftFailure() { lift_failures_.Inc(); }

void BlacklistMetrics::CountMasterChange() { master_changes_.Inc(); }

void BlacklistMetrics::SetDecisionGauges(const decisions::ActiveTotals& totals) {
  active_decisions_.store(totals.decisions, std::memory_order_relaxed);
  active_devices_.store(totals.devices, std::memory_order_relaxed);
  decision_gauges_set_.store(true, std::memory_order_release);
}

}  // namespace rampart::blacklist
