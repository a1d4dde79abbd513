// Dead letters: the login messages whose records the log service refuses for good (a record
// refused on its own with a 400, or too large with a 413). Each goes, as the original
// Kafka message, to the dead-letter topic with headers naming why, and only once the brokers
// have acknowledged it is the original offset let through to the commit: nothing refused is
// lost, and the cluster is the durable store.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "kafka/consumer.h"
#include "kafka/topic_io.h"
#include "logstore/producer.h"

namespace rampart::login {

// The headers a dead letter carries besides the original's own.
inline constexpr char kDeadLetterCauseHeader[] = "rampart.cause";            // "http_400", "http_413"
inline constexpr char kDeadLetterErrorCodeHeader[] = "rampart.error_code";   // "PostBodyInvalid", ...
inline constexpr char kDeadLetterErrorMessageHeader[] = "rampart.error_message";
inline constexpr char kDeadLetterTimeHeader[] = "rampart.time";              // RFC 3339, UTC, ms
inline constexpr char kDeadLetterOriginHeader[] = "rampart.origin";          // "topic/partition@offset"

// How the dead-letter clients (the daemon's writer, rampartctl dead-letters) reach the
// cluster the consumer group is on: its brokers and its TLS and SASL settings.
kafka::ClientOptions DeadLetterClientOptions(const kafka::Options& group);

// "topic/partition@offset" of a message, and back (false for another text).
std::string OriginText(const std::string& topic, int32_t partition, int64_t offset);
bool ParseOrigin(const std::string& text, std::string& topic, int32_t& partition, int64_t& offset);

// The dead letter of `original`, refused for `why` at `time_ms` (Unix ms).
kafka::OutMessage MakeDeadLetter(const kafka::StoredMessage& original, const std::string& topic,
                                 const logstore::Rejection& why, int64_t time_ms);

// Writes dead letters on a thread of its own. Add() only queues; the thread reads the
// originals back from their partition (their offsets are not committed, so they are still
// there), writes them with acknowledgement, then finishes their offsets. A failure is logged
// and tried again after a growing pause, the offsets held meanwhile; only messages the
// partition no longer holds are finished without a dead letter (logged). Thread-safe.
class DeadLetterWriter {
 public:
  // `topic`: the dead-letter topic. Errors: the Kafka clients' (bad properties).
  static Result<std::unique_ptr<DeadLetterWriter>> Create(const std::string& topic,
                                                          const kafka::ClientOptions& options);
  // Stop(0) if not stopped yet.
  ~DeadLetterWriter();

  // Queues the messages `offsets` of `partition` (a kafka::Ack context) refused for `why`.
  void Add(void* partition, std::span<const int64_t> offsets, const logstore::Rejection& why);

  // Waits up to `timeout` for the queue to be written, then stops the thread. What is left is
  // not written and its offsets stay uncommitted: the messages come again after a restart.
  void Stop(std::chrono::milliseconds timeout);

  const std::string& topic() const { return topic_; }

 private:
  struct Job {
    void* partition;
    std::vector<int64_t> offsets;
    logstore::Rejection why;
    int64_t time_ms;
  };
  DeadLetterWriter(std::string topic, std::unique_ptr<kafka::TopicReader> reader,
                   std::unique_ptr<kafka::TopicWriter> writer);
  void Loop();
  Status Write(const Job& job);

  const std::string topic_;
  const std::unique_ptr<kafka::TopicReader> reader_;  // used on the thread only
  const std::unique_ptr<kafka::TopicWriter> writer_;  // used on the thread only
  base::Mutex mu_;
  base::CondVar cv_;                 // jobs_ or stop_ changed
  std::deque<Job> jobs_ GUARDED_BY(mu_);  // the front stays until it is written
  bool stop_ GUARDED_BY(mu_) = false;
  // Last: the thread uses everything above.
  std::thread thread_;
};

// Counts dead letters written, by cause ("http_400", "http_413"), and failed writes; each
// cause at 0 from the start.
void RegisterDeadLetterMetrics();

}  // namespace rampart::login
