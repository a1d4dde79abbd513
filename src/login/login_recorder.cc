#include "login/login_recorder.h"

#include <algorithm>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "login/dead_letters.h"
#include "login/kafka_options.h"
#include "login/logstore_watch.h"
#include "login/login_readiness.h"
#include "base/mutex.h"
#include "net/local_ip.h"
#include "config/config.h"
#include "logging/logger.h"
#include "logstore/logstore.h"

namespace rampart::login {
namespace {

struct SharedPool {
  base::Mutex mu;
  std::vector<std::unique_ptr<LoginMsg>> msgs GUARDED_BY(mu);
};
SharedPool& Pool() {
  static auto* pool = new SharedPool();  // lives until exit
  return *pool;
}
thread_local std::unique_ptr<LoginMsg> local_msg;

}  // namespace

// Gives the record back to the pool and counts the message, on every way out.
class LoginRecorder::HandledGuard {
 public:
  HandledGuard(std::unique_ptr<LoginMsg> msg, std::atomic<uint64_t>& counter)
      : msg_(std::move(msg)), counter_(counter) {}
  ~HandledGuard() {
    MsgPool::Put(std::move(msg_));
    if (!counted_) counter_.fetch_add(1, std::memory_order_relaxed);
  }
  LoginMsg& msg() { return *msg_; }

  // Counts the message now rather than on the way out; gives its number (from 1), which
  // orders it among the messages of all workers.
  uint64_t CountNow() {
    counted_ = true;
    return counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  }

 private:
  std::unique_ptr<LoginMsg> msg_;
  std::atomic<uint64_t>& counter_;
  bool counted_ = false;
};

std::unique_ptr<LoginMsg> MsgPool::Get() {
  if (local_msg != nullptr) return std::move(local_msg);
  {
    SharedPool& pool = Pool();
    base::MutexLock lock(pool.mu);
    if (!pool.msgs.empty()) {
      auto msg = std::move(pool.msgs.back());
      pool.msgs.pop_back();
      return msg;
    }
  }
  return std::make_unique<LoginMsg>();
}

void MsgPool::Put(std::unique_ptr<LoginMsg> msg) {
  if (msg == nullptr) return;
  msg->Clear();
  if (local_msg == nullptr) {
    local_msg = std::move(msg);
    return;
  }
  SharedPool& pool = Pool();
  base::MutexLock lock(pool.mu);
  pool.msgs.push_back(std::move(msg));
}

Status InsertLoginRecord(const logstore::RecordContents& fields, uint32_t time,
                         logstore::Delivery delivery) {
  return logstore::Insert(kLoginRecordStore, kLoginRecordTopic, fields, {time}, delivery);
}

namespace {

// The running pipeline's dead-letter writer; null without a dead-letter topic.
std::atomic<DeadLetterWriter*> dead_letters{nullptr};

// A record's fate finishes its Kafka message, unless the producer abandoned it at a stop:
// then its offset stays uncommitted and the login is delivered again after a restart.
void OnDelivered(void* partition, std::span<const int64_t> offsets, logstore::DeliveryOutcome outcome) {
  if (outcome != logstore::DeliveryOutcome::kAbandoned) kafka::Ack::FinishAll(partition, offsets);
}

// Records the log service refuses for good: with a dead-letter topic their messages go there
// first (the writer finishes them once written); without one they are finished as given up.
void OnRejected(void* partition, std::span<const int64_t> offsets, const logstore::Rejection& why) {
  if (DeadLetterWriter* writer = dead_letters.load(std::memory_order_acquire)) {
    writer->Add(partition, offsets, why);
  } else {
    kafka::Ack::FinishAll(partition, offsets);
  }
}

}  // namespace

kafka::HandlerResult LoginRecorder::Handle(const kafka::Message& message) {
  HandledGuard guard(MsgPool::Get(), counter_);
  if (Status s = DecodeLoginMsg(message.value, guard.msg()); !s.ok()) return {false, s};
  return HandleDecoded(message, guard.msg(), guard);
}

kafka::HandlerResult LoginRecorder::HandleDecoded(const kafka::Message& message,
                                                  const LoginMsg& msg, HandledGuard& guard) {
  if (msg.user_id == 0) {
    LOG_ERROR("invalid message: {}", message.value);
    return {true, Status::Ok()};
  }
  if ((msg.event & 32) == 0) return {true, Status::Ok()};
  Result<int64_t> when = ParseLoginTime(msg.time);
  if (!when.has_value()) {
    LOG_ERROR("invalid message time: {}", message.value);
    return {true, Status::Ok()};
  }
  LOG_DEBUG("{}", message.value);

  thread_local logstore::RecordContents fields;
  fields.Clear();
  fields.AddDecimal("userid", msg.user_id);
  fields.AddDecimal("appid", msg.app_id);
  fields.AddDecimal("channelid", msg.channel_id);
  fields.AddDecimal("version", msg.version);
  fields.Add("devicecode", msg.device_code);
  fields.Add("time", msg.time);
  fields.Add("hallip", msg.hall_ip);
  fields.AddDecimal("hallid", msg.hall_id);
  fields.AddDecimal("hallport", msg.hall_port);
  fields.Add("iswebsocket", msg.is_web_socket ? "1" : "0");
  const auto record_time = static_cast<uint32_t>(static_cast<uint64_t>(*when));
  const logstore::Delivery delivery{&OnDelivered, message.ack.partition, message.ack.offset, &OnRejected};
  Status s = sink_(fields, record_time, delivery);
  if (!s.ok()) LOG_ERROR("failed to insert sls: {}", s.message());
  last_time_login_.Set(guard.CountNow(), msg.time);
  const bool closed = s.code() == StatusCode::kFailedPrecondition;
  return {true, Status::Ok(), s.ok() || closed};
}

std::string ProgressLine(uint64_t count, uint64_t previous, uint64_t period_seconds,
                         const std::string& last_time_login) {
  return fmt::format("processed: {} ({}/s), lastTimeLogin: {}", count,
                     (count - previous) / period_seconds, last_time_login);
}

void StartProgressReporter(const LoginRecorder& recorder, std::chrono::seconds period) {
  std::thread([&recorder, period] {
    uint64_t previous = 0;
    auto next = std::chrono::steady_clock::now() + period;
    for (;;) {
      std::this_thread::sleep_until(next);
      next += period;
      uint64_t count = recorder.counter();
      LOG_INFO("{}", ProgressLine(count, previous, static_cast<uint64_t>(period.count()),
                                  recorder.last_time_login()));
      previous = count;
    }
  }).detach();
}

LoginRecorder& DefaultRecorder() {
  static auto* recorder = new LoginRecorder(InsertLoginRecord);  // lives until exit
  return *recorder;
}

logstore::Options LogStoreOptions(const config::SLSConfig& sls) {
  return {sls.name, sls.endpoint, sls.access_key_id, sls.access_key_secret, sls.source};
}

namespace {

LogStoreWatch* login_watch = nullptr;  // set once by OpenLoginProject; lives until exit

}  // namespace

Status OpenLoginProject(const logstore::ProjectOptions& options, const LogStoreWatchOptions& watch) {
  config::SetSLSSource(net::GetLocalIPv4());
  RETURN_IF_ERROR(logstore::Init(LogStoreOptions(config::Data().sls), options));
  // A missing project or logstore, or a refused key, is logged now and keeps the service not
  // ready until fixed; the records wait meanwhile, so the start goes on.
  login_watch = new LogStoreWatch(*logstore::DefaultProject(), kLoginRecordStore, watch);
  login_watch->Detach();  // never deleted, like the project it watches
  return Status::Ok();
}

admin::CheckResult KafkaReadiness(const kafka::ConsumerState& state, const std::string& brokers,
                                  std::chrono::steady_clock::time_point now) {
  if (state.no_broker_since != std::chrono::steady_clock::time_point{} &&
      now - state.no_broker_since >= kNoBrokerGrace) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state.no_broker_since).count();
    return admin::CheckResult::NotReady(fmt::format(
        "no Kafka broker reachable for {} s (kafka.brokers: {}): check that the brokers run and this host reaches "
        "them; logins wait in Kafka",
        seconds, brokers));
  }
  if (!state.assignment_known) {
    return admin::CheckResult::NotReady("no assignment from the group yet: the consumer has not joined group "
                                        "kafka.groupid (it takes seconds after a start; longer means the group "
                                        "coordinator is unreachable)");
  }
  return admin::CheckResult::Ready(std::to_string(state.partitions) + " partitions");
}

namespace {

base::Mutex running_mu;
kafka::Consumer* running_consumer GUARDED_BY(running_mu) = nullptr;

}  // namespace

std::optional<kafka::ConsumerBacklog> LoginConsumerBacklog() {
  base::MutexLock lock(running_mu);
  if (running_consumer == nullptr) return std::nullopt;
  return running_consumer->Backlog();
}

Status RunLoginPipeline(StopContext& ctx, const LoginPipelineOptions& options) {
  RETURN_IF_ERROR(OpenLoginProject(options.project, options.watch));
  const config::Config& conf = config::Data();
  logstore::Project* project = logstore::DefaultProject();
  LoginRecorder& recorder = DefaultRecorder();
  kafka::ConsumerOptions consumer_options = options.consumer;
  // Fetching pauses once less than this much of the budget is free: the records of the
  // messages already in the handlers' hands still fit, so no handler waits for long. It
  // resumes when the budget has drained to half of that mark.
  const int64_t total = options.project.producer.total_size_bytes;
  const int64_t headroom = std::min<int64_t>(8 << 20, total / 4);
  // Asked by the dispatch thread only, which owns the marks' state.
  consumer_options.backpressure =
      [project, marks = logstore::Watermarks::ForBudget(total, headroom)]() mutable {
        return marks.Paused(project->producer().Budget());
      };
  consumer_options.flush = [project] { project->producer().Flush(); };
  ASSIGN_OR_RETURN(const kafka::Options group, KafkaOptionsFromConfig(conf.kafka));
  std::unique_ptr<DeadLetterWriter> writer;
  if (!conf.kafka.dead_letter_topic.empty()) {
    ASSIGN_OR_RETURN(writer, DeadLetterWriter::Create(conf.kafka.dead_letter_topic, DeadLetterClientOptions(group)));
    dead_letters.store(writer.get(), std::memory_order_release);
    LOG_INFO("dead letters go to kafka topic {}", conf.kafka.dead_letter_topic);
  }
  Result<std::unique_ptr<kafka::Consumer>> started = kafka::RunNewConsumer(
      ctx, group, [&recorder](const kafka::Message& m) { return recorder.Handle(m); }, conf.worker_count,
      consumer_options);
  if (!started.has_value()) {
    dead_letters.store(nullptr, std::memory_order_release);
    return started.error();
  }
  std::unique_ptr<kafka::Consumer> consumer = std::move(started).value();
  {
    base::MutexLock lock(running_mu);
    running_consumer = consumer.get();
  }
  // Readiness follows the group membership and the log service's answers.
  SetKafkaAssignmentProbe([c = consumer.get(), brokers = fmt::format("{}", fmt::join(conf.kafka.brokers, ","))] {
    return KafkaReadiness(c->State(), brokers, std::chrono::steady_clock::now());
  });
  SetLogServiceProbe([] { return login_watch->Check(); });
  StartProgressReporter(recorder, options.report_period);
  ctx.Wait();
  // The queued records are sent (bounded by the producer's close time-out) before the
  // closing commit, which then covers every login the log service accepted.
  consumer->StopFetching();
  SetLogServiceProbe(nullptr);
  login_watch->Stop();
  project->CloseProducer();
  if (writer != nullptr) {
    // Before the closing commit, which then covers the dead letters written.
    writer->Stop(std::chrono::seconds(5));
    dead_letters.store(nullptr, std::memory_order_release);
  }
  Status closed = consumer->Close();
  SetKafkaAssignmentProbe(nullptr);
  {
    base::MutexLock lock(running_mu);
    running_consumer = nullptr;
  }
  return closed;
}

}  // namespace rampart::login
