// The login pipeline: the Kafka consumer group of the kafka record, each message through the
// LoginRecorder into the log-service project's producer, the progress line every period, and
// the logstore watch that tells whether the log service takes the records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "admin/readiness.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "kafka/consumer.h"
#include "login/login_recorder.h"
#include "login/logstore_watch.h"
#include "logstore/producer.h"
#include "logstore/project.h"
#include "metrics/metrics.h"

namespace rampart::login {

// The log-service options of the configuration's sls record.
logstore::Options LogStoreOptions(const config::SLSConfig& sls);

// Opens the project of the login records from the sls record, with this host's intranet IPv4
// address (net::GetLocalIPv4()) as the records' source whatever the record says. Sends
// nothing (see logstore::NewProject).
Result<std::unique_ptr<logstore::Project>> OpenLoginProject(const config::SLSConfig& sls,
                                                            const logstore::ProjectOptions& options = {});

// What the pipeline takes from the configuration.
struct LoginPipelineConfig {
  config::KafkaConfig kafka;
  int64_t worker_count = 1;
};

// Knobs of the pipeline beyond the configuration file; defaults are the service's.
struct LoginPipelineOptions {
  kafka::ConsumerOptions consumer;
  LogStoreWatchOptions watch;
  std::chrono::seconds report_period{60};
  // The project's producer budget (its total_size_bytes), near which fetching pauses.
  int64_t budget_bytes = logstore::ProducerConfig{}.total_size_bytes;
};

// Thread-safety: Run on one thread, once; every other method from any thread at any time.
class LoginPipeline {
 public:
  // `project` must outlive the pipeline; its records go to "login_for_defense" under the
  // topic "rampart". The dead-letter writer counts in `registry`, which must outlive it too.
  LoginPipeline(logstore::Project& project, metrics::Metrics& registry, LoginPipelineConfig config,
                LoginPipelineOptions options = {});
  // Waits for the logstore watch's probe in progress, if any (bounded by the client's time-outs).
  ~LoginPipeline();
  LoginPipeline(const LoginPipeline&) = delete;
  LoginPipeline& operator=(const LoginPipeline&) = delete;

  // The task: checks that the project and "login_for_defense" exist and take the key (one
  // error line naming what is wrong and the fix when not; the start goes on, and "logstore"
  // stays not ready until fixed), joins the consumer group with the recorder's handler and
  // worker_count workers (fetching pauses while the producer's budget is nearly full), logs
  // the progress line every report_period, waits for `ctx`, then stops fetching, closes the
  // project's producer (bounded wait) so that the queued records are sent and acknowledged,
  // and closes the consumer, whose closing commit covers what the log service accepted.
  // Returns once the progress reporter's thread has ended; the watch's thread ends after its
  // probe in progress, if any, and is joined by the destructor.
  // Errors: the dead-letter writer's or RunNewConsumer's (nothing keeps running), or the close's.
  Status Run(StopContext& ctx);

  const LoginRecorder& recorder() const { return recorder_; }
  logstore::Project& project() const { return project_; }

  // Readiness "kafka": the group membership and the brokers; "not started" outside Run.
  admin::CheckResult KafkaCheck() const;
  // Readiness "logstore": whether the log service takes the records; "not started" outside Run.
  admin::CheckResult LogServiceCheck() const;
  // The Kafka backlog (messages in hand, their oldest age, paused or not); nullopt outside Run.
  std::optional<kafka::ConsumerBacklog> Backlog() const;

 private:
  logstore::Project& project_;
  metrics::Metrics& registry_;
  const LoginPipelineConfig config_;
  const LoginPipelineOptions options_;
  const std::string brokers_;  // the configured list as text, for the readiness reason
  LoginRecorder recorder_;

  // Set by Run while the consumer runs; read by the readiness checks and the metrics, which
  // run under the lock so that Run's clearing waits for a read in progress.
  mutable base::Mutex mu_;
  kafka::Consumer* consumer_ GUARDED_BY(mu_) = nullptr;
  LogStoreWatch* watching_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<LogStoreWatch> watch_;  // made by Run; its thread joined at destruction
};

}  // namespace rampart::login
