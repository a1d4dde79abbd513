/*
 * Supplies the service's metrics in two ways. Pipeline and log-producer figures are pulled:
 * RenderPipeline, which RegisterServiceMetrics adds as a collector, turns the state at the time of
 * the call into Prometheus text. RPC and decision figures are pushed: the Count functions raise
 * counters and a histogram held by the default registry. The two ways use separate metric names.
 */
#include "app/service_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/login_recorder.h"
#include "logstore/logstore.h"
#include "metrics/metrics.h"

namespace rampart::app {
namespace {

// Must be called once per metric name, before that name's samples, as the text format expects. The
// help text goes in unescaped, so it must not contain a line break or a backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void RenderPipeline(std::string& out) {
  Family(out, "rampart_login_messages_total", "counter", "Kafka messages the login recorder handled.");
  out += fmt::format("rampart_login_messages_total {}\n", DefaultRecorder().counter());

  // With no backlog to report, the three consumer gauges are left out instead of shown as 0, so a
  // missing consumer does not look like an idle one.
  if (std::optional<kafka::ConsumerBacklog> b = LoginConsumerBacklog()) {
    Family(out, "rampart_login_messages_unacknowledged", "gauge",
           "Login messages handed out and not yet accepted by the log service (their offsets wait).");
    out += fmt::format("rampart_login_messages_unacknowledged {}\n", b->unfinished);
    Family(out, "rampart_login_oldest_unacknowledged_seconds", "gauge",
           "Age of the oldest login message not yet accepted by the log service.");
    // The age is counted in milliseconds and shown in seconds: 1500 becomes 1.500.
    out += fmt::format("rampart_login_oldest_unacknowledged_seconds {:.3f}\n",
                       static_cast<double>(b->oldest_unfinished_age.count()) / 1000.0);
    Family(out, "rampart_kafka_consumer_paused", "gauge",
           "1 while fetching is paused because the log-service producer's memory is nearly full.");
    out += fmt::format("rampart_kafka_consumer_paused {}\n", b->paused ? 1 : 0);
  }

  // Without a project the output ends here; the login figures already appended are kept.
  logstore::Project* project = logstore::DefaultProject();
  if (project == nullptr) return;
  // One snapshot feeds the producer lines that follow, up to the accepting gauge, which comes from
  // a separate Health call and may reflect a slightly later moment.
  const logstore::ProducerStats s = project->producer().Stats();
  Family(out, "rampart_log_records_total", "counter", "Log-service records by outcome.");
  // Doubled braces are how fmt prints a literal brace, so this gives
  // rampart_log_records_total{outcome="sent"} and the number.
  out += fmt::format("rampart_log_records_total{{outcome=\"sent\"}} {}\n", s.records_sent);
  out += fmt::format("rampart_log_records_total{{outcome=\"given_up\"}} {}\n", s.records_given_up);
  Family(out, "rampart_log_put_requests_total", "counter", "PutLogs requests made, retries included.");
  out += fmt::format("rampart_log_put_requests_total {}\n", s.attempts);
  Family(out, "rampart_log_bytes_sent_total", "counter", "LogGroup bytes of sent batches.");
  out += fmt::format("rampart_log_bytes_sent_total{{form=\"raw\"}} {}\n", s.raw_bytes_sent);
  out += fmt::format("rampart_log_bytes_sent_total{{form=\"lz4\"}} {}\n", s.wire_bytes_sent);
  Family(out, "rampart_log_producer_memory_bytes", "gauge", "Memory the producer holds for queued records.");
  out += fmt::format("rampart_log_producer_memory_bytes {}\n", s.bytes_in_use);
  Family(out, "rampart_log_batches_waiting_retry", "gauge", "Failed batches waiting for their next attempt.");
  out += fmt::format("rampart_log_batches_waiting_retry {}\n", s.batches_waiting_retry);
  Family(out, "rampart_log_records_waiting", "gauge", "Records queued in the producer and not yet accepted.");
  out += fmt::format("rampart_log_records_waiting {}\n", s.records_waiting);
  Family(out, "rampart_log_oldest_waiting_seconds", "gauge", "Age of the oldest batch not yet accepted.");
  out += fmt::format("rampart_log_oldest_waiting_seconds {:.3f}\n",
                     static_cast<double>(s.oldest_waiting_age.count()) / 1000.0);
  Family(out, "rampart_log_batches_given_up_total", "counter", "Batches given up, by cause.");
  // The known causes always (0 until they happen), then any other.
  static constexpr std::string_view kCauses[] = {"http_400", "http_413", "closed"};
  for (std::string_view cause : kCauses) {
    auto it = s.batches_given_up_by_cause.find(std::string(cause));
    out += fmt::format("rampart_log_batches_given_up_total{{cause=\"{}\"}} {}\n", cause,
                       it == s.batches_given_up_by_cause.end() ? 0 : it->second);
  }
  // Causes printed by the first loop are skipped, because the same series must not appear twice.
  // With http_400 at 2 and another cause "x" at 1, the output is http_400 2, http_413 0, closed 0,
  // then x 1.
  for (const auto& [cause, n] : s.batches_given_up_by_cause) {
    if (std::ranges::find(kCauses, cause) == std::end(kCauses)) {
      out += fmt::format("rampart_log_batches_given_up_total{{cause=\"{}\"}} {}\n", cause, n);
    }
  }
  const logstore::ProducerHealth h = project->producer().Health();
  Family(out, "rampart_log_producer_accepting", "gauge",
         "1 while the log service accepts batches and the producer has room.");
  out += fmt::format("rampart_log_producer_accepting {}\n", h.accepting ? 1 : 0);
}

// Looks the counter up on each call because the label varies, unlike the fixed-label counters
// below, which are kept in statics. A new reason makes a new series, so callers should pass a
// small fixed set of words and not free text.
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

void RegisterServiceMetrics() {
  metrics::Metrics::Default().AddCollector(RenderPipeline);
  // Shown at 0 from the first scrape.
  RefusedCalls("max_devices");
  // Getting a counter without raising it is enough to create its series. The words here must match
  // those passed to CountUnauthorized, or the count would appear under another series while this
  // one stays at 0.
  UnauthorizedCalls("missing");
  UnauthorizedCalls("wrong");
  SimulatedCalls();
}

void CountRefusedCall(std::string_view reason) { RefusedCalls(reason).Inc(); }

void CountUnauthorized(std::string_view reason) { UnauthorizedCalls(reason).Inc(); }

void CountSimulatedCall() { SimulatedCalls().Inc(); }

// Failed calls count too: their duration enters the histogram, and devices is added whatever ok
// says, so a call that wrote some devices and then failed still shows them.
void CountIPDisable(bool ok, double seconds, size_t devices) {
  auto& registry = metrics::Metrics::Default();
  // The statics are set up once, on the first call, and C++ makes that step thread-safe; later
  // calls skip the registry lookup. It also means these series are not created here until a first
  // IPDisable call ends.
  static metrics::Counter& ok_calls = registry.GetCounter(
      "rampart_rpc_calls_total", "RPC calls by method and outcome.", {{"method", "IPDisable"}, {"status", "ok"}});
  static metrics::Counter& failed_calls = registry.GetCounter(
      "rampart_rpc_calls_total", "RPC calls by method and outcome.", {{"method", "IPDisable"}, {"status", "error"}});
  static metrics::Histogram& latency =
      registry.GetHistogram("rampart_rpc_call_seconds", "RPC call duration.",
                            metrics::Histogram::DefaultSecondsBuckets(), {{"method", "IPDisable"}});
  static metrics::Counter& blacklisted =
      registry.GetCounter("rampart_devices_blacklisted_total", "Device codes written to userweight.");
  (ok ? ok_calls : failed_calls).Inc();
  latency.Observe(seconds);
  blacklisted.Inc(devices);
}

// Called by IPDisable only when the ledger's writer gave a decision id. A decision that banned 5
// devices and skipped 2 raises the three counters by 1, 5 and 2.
void CountDecision(size_t banned, size_t skipped) {
  auto& registry = metrics::Metrics::Default();
  static metrics::Counter& made = registry.GetCounter("rampart_decisions_total", "IPDisable decisions recorded.");
  static metrics::Counter& devices =
      registry.GetCounter("rampart_decision_devices_banned_total", "Devices banned by recorded decisions.");
  static metrics::Counter& allowlisted =
      registry.GetCounter("rampart_decision_allowlisted_total", "Devices skipped as never banned.");
  made.Inc();
  devices.Inc(banned);
  allowlisted.Inc(skipped);
}

void CountLift(const decisions::LiftCounts& counts) {
  auto& registry = metrics::Metrics::Default();
  // Name and help are shared so that the four outcomes form one metric, told apart only by the
  // outcome label, and can be summed.
  static constexpr char kName[] = "rampart_decision_devices_lifted_total";
  static constexpr char kHelp[] = "Devices of lifted decisions by outcome.";
  static metrics::Counter& restored = registry.GetCounter(kName, kHelp, {{"outcome", "restored"}});
  static metrics::Counter& removed = registry.GetCounter(kName, kHelp, {{"outcome", "removed"}});
  static metrics::Counter& covered = registry.GetCounter(kName, kHelp, {{"outcome", "covered"}});
  static metrics::Counter& changed = registry.GetCounter(kName, kHelp, {{"outcome", "changed"}});
  // Adds the counts of the lift it is given, so a lift must be passed here once; passing running
  // totals would count devices again.
  restored.Inc(counts.restored);
  removed.Inc(counts.removed);
  covered.Inc(counts.covered);
  changed.Inc(counts.changed);
}

// RunRivetService installs this as the on_refused callback only when rivet_allow is not empty, so
// without an allow list this series is not created here.
void CountRefusedCaller() {
  static metrics::Counter& refused = metrics::Metrics::Default().GetCounter(
      "rampart_rpc_refused_connections_total", "RPC connections closed at accept: peer not in rivet_allow.");
  refused.Inc();
}

}  // namespace rampart::app
