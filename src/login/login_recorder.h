// The login event recorder: the handler that turns each consumed login event into one
// record of the logstore "login_for_defense" (the pipeline around it is login_pipeline.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "kafka/message.h"
#include "login/dead_letters.h"
#include "login/latest_text.h"
#include "login/login_msg.h"
#include "login/login_store.h"
#include "logstore/producer.h"
#include "logstore/record_contents.h"

namespace rampart::login {

inline constexpr char kLoginRecordTopic[] = "rampart";

// A pool of LoginMsg records. Get() always gives a zero record; Put() clears the record and
// keeps it (strings keep their capacity). Thread-safe: each thread keeps one record at hand
// (whichever pool it came from: records are interchangeable), the rest are on the pool's
// locked list.
class MsgPool {
 public:
  std::unique_ptr<LoginMsg> Get();
  void Put(std::unique_ptr<LoginMsg> msg);

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<LoginMsg>> msgs_ GUARDED_BY(mu_);
};

// Queues one record: its ten fields (encoded) and its time (Unix seconds, low 32 bits);
// `delivery` is called once the record's fate is known (only when the sink returns OK).
using RecordSink = std::function<Status(const logstore::RecordContents& fields, uint32_t time,
                                        logstore::Delivery delivery)>;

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
  MsgPool pool_;
  std::atomic<uint64_t> counter_{0};
  LatestText last_time_login_;
};

// Where the records the log service refuses for good go while a pipeline runs: their
// messages are written to `writer`, which finishes them once written; with null (no
// dead-letter topic, no pipeline) they are finished as given up. One for the process, since
// the producer's delivery callbacks carry only the Kafka partition. Any thread.
void SetDeadLetterWriter(DeadLetterWriter* writer);

// "processed: <count> (<per second>/s), lastTimeLogin: <text>" for one reporting period.
std::string ProgressLine(uint64_t count, uint64_t previous, uint64_t period_seconds,
                         const std::string& last_time_login);

}  // namespace rampart::login
