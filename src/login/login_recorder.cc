#include "login/login_recorder.h"

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "logging/logger.h"
#include "login/dead_letters.h"

namespace rampart::login {
namespace {

// The calling thread's record at hand; records are interchangeable, so every pool shares it.
thread_local std::unique_ptr<LoginMsg> local_msg;

}  // namespace

// Gives the record back to the pool and counts the message, on every way out.
class LoginRecorder::HandledGuard {
 public:
  HandledGuard(MsgPool& pool, std::atomic<uint64_t>& counter) : pool_(pool), msg_(pool.Get()), counter_(counter) {}
  ~HandledGuard() {
    pool_.Put(std::move(msg_));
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
  MsgPool& pool_;
  std::unique_ptr<LoginMsg> msg_;
  std::atomic<uint64_t>& counter_;
  bool counted_ = false;
};

std::unique_ptr<LoginMsg> MsgPool::Get() {
  if (local_msg != nullptr) return std::move(local_msg);
  {
    base::MutexLock lock(mu_);
    if (!msgs_.empty()) {
      auto msg = std::move(msgs_.back());
      msgs_.pop_back();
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
  base::MutexLock lock(mu_);
  msgs_.push_back(std::move(msg));
}

namespace {

// The running pipeline's dead-letter writer; null without a dead-letter topic. One for the
// process: the producer's delivery callbacks carry only the Kafka partition.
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

void SetDeadLetterWriter(DeadLetterWriter* writer) { dead_letters.store(writer, std::memory_order_release); }

kafka::HandlerResult LoginRecorder::Handle(const kafka::Message& message) {
  HandledGuard guard(pool_, counter_);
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

}  // namespace rampart::login
