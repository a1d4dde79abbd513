/*
 * Writes the login pipeline's counters and gauges in the Prometheus text format whenever the
 * registered collector runs. RenderPipeline stores nothing: it appends to the caller's string what
 * it reads from the recorder, then the consumer's backlog, then the producer. The backlog and the
 * project can each be absent, and their metrics are then left out. Each metric's Family() call
 * comes before its samples, because the format wants HELP and TYPE ahead of them.
 */
#include "login/login_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "login/login_recorder.h"
#include "logstore/logstore.h"
#include "metrics/metrics.h"

namespace rampart::login {
namespace {

// The help text goes in unescaped, so it must hold no backslash or newline; the format gives both
// a meaning of their own.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void RenderPipeline(std::string& out) {
  Family(out, "rampart_login_messages_total", "counter", "Kafka messages the login recorder handled.");
  out += fmt::format("rampart_login_messages_total {}\n", DefaultRecorder().counter());

  // Without a backlog the three gauges disappear from the page. Showing 0 instead would look like
  // a consumer that has caught up.
  if (std::optional<kafka::ConsumerBacklog> b = LoginConsumerBacklog()) {
    Family(out, "rampart_login_messages_unacknowledged", "gauge",
           "Login messages handed out and not yet accepted by the log service (their offsets wait).");
    out += fmt::format("rampart_login_messages_unacknowledged {}\n", b->unfinished);
    Family(out, "rampart_login_oldest_unacknowledged_seconds", "gauge",
           "Age of the oldest login message not yet accepted by the log service.");
    // The cast keeps the fraction that integer division would lose: a count of 1250 is written as
    // 1.250 seconds.
    out += fmt::format("rampart_login_oldest_unacknowledged_seconds {:.3f}\n",
                       static_cast<double>(b->oldest_unfinished_age.count()) / 1000.0);
    Family(out, "rampart_kafka_consumer_paused", "gauge",
           "1 while fetching is paused because the log-service producer's memory is nearly full.");
    out += fmt::format("rampart_kafka_consumer_paused {}\n", b->paused ? 1 : 0);
  }

  logstore::Project* project = logstore::DefaultProject();
  // What has been appended so far stays in the output, so the message counter is there even
  // without a project.
  if (project == nullptr) return;
  // One snapshot feeds the lines down to the split counter. Health() is a separate call and may
  // show a slightly later state.
  const logstore::ProducerStats s = project->producer().Stats();
  Family(out, "rampart_log_records_total", "counter", "Log-service records by outcome.");
  // Doubled braces are fmt's way to write single ones; with 5 records sent the line ends in
  // {outcome="sent"} 5.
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
  // If only http_413 has occurred, twice, this prints http_400 0, http_413 2 and closed 0, so a
  // rate can be taken from a series' first event on.
  for (std::string_view cause : kCauses) {
    auto it = s.batches_given_up_by_cause.find(std::string(cause));
    out += fmt::format("rampart_log_batches_given_up_total{{cause=\"{}\"}} {}\n", cause,
                       it == s.batches_given_up_by_cause.end() ? 0 : it->second);
  }
  for (const auto& [cause, n] : s.batches_given_up_by_cause) {
    // The known causes are already printed, and a page must not carry the same name and labels
    // twice.
    if (std::ranges::find(kCauses, cause) == std::end(kCauses)) {
      out += fmt::format("rampart_log_batches_given_up_total{{cause=\"{}\"}} {}\n", cause, n);
    }
  }
  Family(out, "rampart_log_batches_split_total", "counter",
         "Batches refused for their size or records (413, 400) and sent again in halves.");
  out += fmt::format("rampart_log_batches_split_total {}\n", s.batches_split);
  const logstore::ProducerHealth h = project->producer().Health();
  Family(out, "rampart_log_producer_accepting", "gauge",
         "1 while the log service accepts batches and the producer has room.");
  out += fmt::format("rampart_log_producer_accepting {}\n", h.accepting ? 1 : 0);
}

}  // namespace

void RegisterLoginMetrics() { metrics::Metrics::Default().AddCollector(RenderPipeline); }

}  // namespace rampart::login
