// The login event recorder: the handler that turns each consumed login event into one
// record of the logstore "login_for_defense", and the login pipeline task around it
// (log-service project, Kafka consumer group, progress reporter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/readiness.h"
#include "login/latest_text.h"
#include "login/logstore_watch.h"
#include "login/login_msg.h"
#include "login/login_store.h"
#include "base/status.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "kafka/consumer.h"
#include "kafka/message.h"
#include "logstore/producer.h"
#include "logstore/project.h"
#include "logstore/record_contents.h"

namespace rampart::login {

inline constexpr char kLoginRecordTopic[] = "rampart";

// A process-wide pool of LoginMsg records. Get() always gives a zero record; Put()
// clears the record and keeps it (strings keep their capacity). Thread-safe: each
// thread keeps one record at hand, the rest share a locked list.
class MsgPool {
 public:
  static std::unique_ptr<LoginMsg> Get();
  static void Put(std::unique_ptr<LoginMsg> msg);
};

// Queues one record: its ten fields (encoded) and its time (Unix seconds, low 32 bits);
// `delivery` is called once the record's fate is known (only when the sink returns OK).
using RecordSink = std::function<Status(const logstore::RecordContents& fields, uint32_t time,
                                        logstore::Delivery delivery)>;

// The default sink: the default project's producer, into "login_for_defense" under the
// topic "rampart" (a zero time is replaced by the current time).
Status InsertLoginRecord(const logstore::RecordContents& fields, uint32_t time,
                         logstore::Delivery delivery);

// Counts handled messages and remembers the last recorded login. Thread-safe: Handle
// runs on every Kafka worker at once; the counters are read by the progress reporter.
class LoginRecorder {
 public:
  explicit LoginRecorder(RecordSink sink) : sink_(std::move(sink)) {}

  // The Kafka handler. Not-JSON: mark false and the decoding error. Every
  // other outcome marks the message: userid 0 ("invalid message: <value>", error
  // level), event without bit 5 (no line), bad actiontime ("invalid message time:
  // <value>", error level), sink failure ("failed to insert sls: <error>"), recorded.
  // A recorded message is deferred: it is done when the log service has accepted its
  // record or given it up for good. So is one whose sink refused it because the producer
  // is closed: it stays in hand and is delivered again after a restart.
  kafka::HandlerResult Handle(const kafka::Message& message);

  // Messages handled since start, whatever their outcome.
  uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }
  // The actiontime of the most recent event that reached the insert step; "" before.
  // Of events handled at the same moment on several workers, any one may be kept.
  std::string last_time_login() const { return last_time_login_.Get(); }

 private:
  class HandledGuard;
  kafka::HandlerResult HandleDecoded(const kafka::Message& message, const LoginMsg& msg,
                                     HandledGuard& guard);

  const RecordSink sink_;
  std::atomic<uint64_t> counter_{0};
  LatestText last_time_login_;
};

// "processed: <count> (<per second>/s), lastTimeLogin: <text>" for one reporting period.
std::string ProgressLine(uint64_t count, uint64_t previous, uint64_t period_seconds,
                         const std::string& last_time_login);

// Logs ProgressLine at info level every `period` (first after one period) until the
// process ends, on a detached thread. `recorder` must live as long as the process.
void StartProgressReporter(const LoginRecorder& recorder, std::chrono::seconds period);

// Knobs of the pipeline beyond the configuration file; defaults are the service's.
struct LoginPipelineOptions {
  kafka::ConsumerOptions consumer;
  logstore::ProjectOptions project;
  LogStoreWatchOptions watch;
  std::chrono::seconds report_period{60};
};

// The process-wide recorder the pipeline runs (its counters feed the progress line).
LoginRecorder& DefaultRecorder();

// The log-service project of the configuration's sls record.
logstore::Options LogStoreOptions(const config::SLSConfig& sls);

// Sets sls.source of the published configuration to net::GetLocalIPv4() (also
// when empty), opens the default log-service project from it and checks that the project and
// "login_for_defense" exist and take the key (one error line naming what is wrong and the
// fix when not; the start goes on, and the pipeline's readiness stays failed until fixed).
Status OpenLoginProject(const logstore::ProjectOptions& options = {}, const LogStoreWatchOptions& watch = {});

// The login pipeline task: OpenLoginProject, joins the consumer group of the kafka record with
// DefaultRecorder's handler and worker_count workers (fetching pauses while the producer's
// budget is nearly full), starts the progress reporter, waits for `ctx`, then stops
// fetching, closes the default project's producer (bounded wait) so that the queued
// records are sent and acknowledged, and closes the consumer, whose closing commit covers
// what the log service accepted.
// Errors: OpenLoginProject's or RunNewConsumer's (nothing keeps running), or the close's.
Status RunLoginPipeline(StopContext& ctx, const LoginPipelineOptions& options = {});

// How long no broker may be reachable before the "kafka" check fails (a broker's restart or a
// leader's move passes within it).
inline constexpr std::chrono::seconds kNoBrokerGrace{5};

// The "kafka" readiness of a consumer's `state` at `now`: not ready while no broker (of
// `brokers`, the configured list as text) has been reachable for kNoBrokerGrace, or before the
// group gave an assignment; each reason says what to check.
admin::CheckResult KafkaReadiness(const kafka::ConsumerState& state, const std::string& brokers,
                                  std::chrono::steady_clock::time_point now);

// The running pipeline's Kafka backlog (messages in hand, their oldest age, paused or not);
// nullopt while no pipeline runs.
std::optional<kafka::ConsumerBacklog> LoginConsumerBacklog();

}  // namespace rampart::login
