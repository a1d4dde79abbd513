#include "login/login_pipeline.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/logger.h"
#include "login/dead_letters.h"
#include "login/kafka_options.h"
#include "login/login_readiness.h"
#include "login/login_store.h"
#include "net/local_ip.h"

namespace rampart::login {
namespace {

// Logs ProgressLine at info level every `period` (first after one period) until `stop`.
void ReportProgress(const LoginRecorder& recorder, std::chrono::seconds period, StopContext& stop) {
  uint64_t previous = 0;
  auto next = std::chrono::steady_clock::now() + period;
  while (!stop.WaitFor(next - std::chrono::steady_clock::now())) {
    next += period;
    const uint64_t count = recorder.counter();
    LOG_INFO("{}", ProgressLine(count, previous, static_cast<uint64_t>(period.count()), recorder.last_time_login()));
    previous = count;
  }
}

}  // namespace

logstore::Options LogStoreOptions(const config::SLSConfig& sls) {
  return {sls.name, sls.endpoint, sls.access_key_id, sls.access_key_secret, sls.source};
}

Result<std::unique_ptr<logstore::Project>> OpenLoginProject(const config::SLSConfig& sls,
                                                            const logstore::ProjectOptions& options) {
  logstore::Options conf = LogStoreOptions(sls);
  conf.source = net::GetLocalIPv4();
  return logstore::NewProject(conf, options);
}

LoginPipeline::LoginPipeline(logstore::Project& project, metrics::Metrics& registry, LoginPipelineConfig config,
                             LoginPipelineOptions options)
    : project_(project),
      registry_(registry),
      config_(std::move(config)),
      options_(std::move(options)),
      brokers_(fmt::format("{}", fmt::join(config_.kafka.brokers, ","))),
      recorder_([&project](const logstore::RecordContents& fields, uint32_t time, logstore::Delivery delivery) {
        return project.Insert(kLoginRecordStore, kLoginRecordTopic, fields, {time}, delivery);
      }) {}

LoginPipeline::~LoginPipeline() = default;

Status LoginPipeline::Run(StopContext& ctx) {
  // A missing project or logstore, or a refused key, is logged now and keeps the service not
  // ready until fixed; the records wait meanwhile, so the start goes on.
  watch_ = std::make_unique<LogStoreWatch>(project_, kLoginRecordStore, options_.watch);
  kafka::ConsumerOptions consumer_options = options_.consumer;
  // Fetching pauses once less than this much of the budget is free: the records of the
  // messages already in the handlers' hands still fit, so no handler waits for long. It
  // resumes when the budget has drained to half of that mark.
  const int64_t total = options_.budget_bytes;
  const int64_t headroom = std::min<int64_t>(8 << 20, total / 4);
  logstore::Producer& producer = project_.producer();
  // Asked by the dispatch thread only, which owns the marks' state.
  consumer_options.backpressure = [&producer, marks = logstore::Watermarks::ForBudget(total, headroom)]() mutable {
    return marks.Paused(producer.Budget());
  };
  consumer_options.flush = [&producer] { producer.Flush(); };
  ASSIGN_OR_RETURN(const kafka::Options group, KafkaOptionsFromConfig(config_.kafka));
  std::unique_ptr<DeadLetterWriter> writer;
  if (!config_.kafka.dead_letter_topic.empty()) {
    ASSIGN_OR_RETURN(writer,
                     DeadLetterWriter::Create(config_.kafka.dead_letter_topic, DeadLetterClientOptions(group), registry_));
    SetDeadLetterWriter(writer.get());
    LOG_INFO("dead letters go to kafka topic {}", config_.kafka.dead_letter_topic);
  }
  Result<std::unique_ptr<kafka::Consumer>> started = kafka::RunNewConsumer(
      ctx, group, [this](const kafka::Message& m) { return recorder_.Handle(m); }, config_.worker_count,
      consumer_options);
  if (!started.has_value()) {
    SetDeadLetterWriter(nullptr);
    return started.error();
  }
  std::unique_ptr<kafka::Consumer> consumer = std::move(started).value();
  // Readiness and metrics follow the group membership and the log service's answers.
  {
    base::MutexLock lock(mu_);
    consumer_ = consumer.get();
    watching_ = watch_.get();
  }
  StopContext reporting;
  std::thread reporter([this, &reporting] { ReportProgress(recorder_, options_.report_period, reporting); });
  ctx.Wait();
  // The queued records are sent (bounded by the producer's close time-out) before the
  // closing commit, which then covers every login the log service accepted.
  consumer->StopFetching();
  {
    base::MutexLock lock(mu_);
    watching_ = nullptr;
  }
  watch_->Stop();
  project_.CloseProducer();
  if (writer != nullptr) {
    // Before the closing commit, which then covers the dead letters written.
    writer->Stop(std::chrono::seconds(5));
    SetDeadLetterWriter(nullptr);
  }
  Status closed = consumer->Close();
  {
    base::MutexLock lock(mu_);
    consumer_ = nullptr;
  }
  reporting.Cancel();
  reporter.join();
  return closed;
}

admin::CheckResult LoginPipeline::KafkaCheck() const {
  base::MutexLock lock(mu_);
  if (consumer_ == nullptr) return admin::CheckResult::NotReady("not started");
  return KafkaReadiness(consumer_->State(), brokers_, std::chrono::steady_clock::now());
}

admin::CheckResult LoginPipeline::LogServiceCheck() const {
  base::MutexLock lock(mu_);
  if (watching_ == nullptr) return admin::CheckResult::NotReady("not started");
  return watching_->Check();
}

std::optional<kafka::ConsumerBacklog> LoginPipeline::Backlog() const {
  base::MutexLock lock(mu_);
  if (consumer_ == nullptr) return std::nullopt;
  return consumer_->Backlog();
}

}  // namespace rampart::login
