// Producer: the batching writer of one project. Send() copies a record's encoded pairs into the
// LogGroup wire form of the open batch for its (logstore, topic, source) and returns; batches
// go out when they reach a size, a record count or an age, LZ4-compressed, on a pool of sender
// threads.
//
// Delivery: each record may carry a Delivery, called once when the service has accepted the
// batch holding it, or when the batch was given up. A failure that may pass (no answer,
// time-out, 401, 403, 404, 429, 5xx, 400 RequestTimeExpired) is retried with capped exponential
// back-off for as long as it lasts (a missing project or logstore waits for an operator, like a
// refused key); only answers about the records themselves (400 otherwise, 413) give a batch up,
// which is counted by cause and logged with the record count. A batch too large (413) or
// refused for its records (400 with one of `split_error_codes`; the service refuses a whole
// group for one bad log) is sent again in two halves, down to single records, so that only the
// records the service refuses on their own are given up.
//
// Memory: every queued record counts its encoded size against `total_size_bytes` until its
// batch is accepted or given up. Send() waits for room as long as it takes, until Close().
//
// Failures are reported through the library logger: the first of a kind at once (error level,
// with the HTTP status, the service's error code and what it means), then at most one line a
// minute while it lasts, and one line when the service accepts batches again.
//
// Thread-safety: every method may be called from any thread. The project handle passed in must
// outlive the producer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logstore/record_contents.h"
#include "logstore/watermarks.h"

namespace rampart::logstore {

class BatchSender;
class Clock;
class LogProject;
struct ServiceError;

struct ProducerConfig {
  int64_t total_size_bytes = 100 * 1024 * 1024;  // memory for records not yet accepted
  int max_io_workers = 50;                       // concurrent sends at most
  int64_t max_batch_size = 512 * 1024;           // a batch goes at this many encoded bytes
  int max_batch_count = 4096;                    // ... or this many records
  std::chrono::milliseconds linger{2000};        // ... or when it is this old
  std::chrono::milliseconds base_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{50'000};
  // Statuses that give a batch up at once (400 RequestTimeExpired excepted: a clock fixes it).
  std::vector<int> no_retry_status_codes{400, 413};
  // The 400 error codes that concern the records rather than the request: such a batch is
  // split to find the records refused (as is every 413).
  std::vector<std::string> split_error_codes{"PostBodyInvalid", "ParameterInvalid"};
  // Open batches per key, picked by the sending thread: more lanes, less lock contention
  // (with one, 8 threads add a tenth of the records; see open_batches.h).
  int batch_lanes = 8;
  // Longest wait of Close() for queued records; what is left then is abandoned (not
  // acknowledged, so a consumer delivers it again). Short enough for a stop to fit a service
  // manager's stop time-out while the log service fails.
  std::chrono::milliseconds close_timeout{15'000};
  // Least time between two lines about the same lasting failure.
  std::chrono::milliseconds failure_report_interval{60'000};
};

// What becomes of a record's batch.
enum class DeliveryOutcome {
  kAccepted,   // the service stored it
  kRejected,   // given up for an answer no retry can fix
  kAbandoned,  // not sent: Close() gave up waiting
};

// Why records were given up (kRejected): the answer of the service to the last try.
struct Rejection {
  std::string cause;  // "http_400", "http_413", ...: the cause the producer counts
  int http_status = 0;
  std::string error_code;  // the service's error code, e.g. "PostBodyInvalid"
  std::string message;     // the service's error message
};

// What a failed request means, in the words an operator acts on (the producer's lines and
// readiness reasons use it), e.g. "the log service refuses the access key".
std::string DescribeFailure(const ServiceError& error);

// A record's completion, called once on a producer thread as done(context, tags, outcome):
// the records of a batch that carry the same `done` and `context` one after the other come
// in one call, with their tags in the order they were sent. With `rejected` set, records
// given up for an answer (kRejected) go to rejected(context, tags, why) instead of `done`.
struct Delivery {
  void (*done)(void* context, std::span<const int64_t> tags, DeliveryOutcome outcome) = nullptr;
  void* context = nullptr;
  int64_t tag = 0;
  void (*rejected)(void* context, std::span<const int64_t> tags, const Rejection& why) = nullptr;
};

// Counters since start (monotonic) and gauges (now); read at any time.
struct ProducerStats {
  uint64_t records_sent = 0;
  uint64_t batches_sent = 0;
  uint64_t records_given_up = 0;
  uint64_t batches_given_up = 0;
  std::map<std::string, uint64_t> batches_given_up_by_cause;  // "http_400", ..., "closed"
  uint64_t batches_split = 0;      // batches sent again in halves (413, 400 about records)
  uint64_t attempts = 0;           // PutLogs requests made
  uint64_t raw_bytes_sent = 0;     // LogGroup bytes of sent batches, before compression
  uint64_t wire_bytes_sent = 0;    // the same after compression
  int64_t bytes_in_use = 0;        // memory counted against total_size_bytes now
  uint64_t batches_waiting_retry = 0;  // failed batches waiting for their next attempt now
  uint64_t records_waiting = 0;    // records queued and not yet accepted or given up
  std::chrono::milliseconds oldest_waiting_age{0};  // age of the oldest such record's batch
  bool full = false;               // a Send() is waiting for room now
};

// Whether the producer gets records through now, for a readiness check.
struct ProducerHealth {
  bool accepting = true;  // false while sends fail or the memory budget is full
  std::string reason;     // what is wrong, in an operator's words; "" when accepting
  int http_status = 0;    // of the failure in progress (0: none, or no HTTP answer)
  std::string error_code; // the service's error code of that failure
};

class Producer {
 public:
  // Starts the sender and timer threads at once; batches go to the project's PutLogs.
  Producer(LogProject& project, ProducerConfig config);
  // The same over any batch sender and clock (tests drive both); both must outlive it.
  Producer(BatchSender& sender, Clock& clock, ProducerConfig config);
  // Close(), then joins the threads.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one record, waiting for room in the budget. Errors: kFailedPrecondition
  // kProducerClosedText after (or during a wait ended by) Close(); kInvalidArgument
  // kRecordTooLargeText for a record larger than the whole budget. `delivery` is called only
  // when Send returns OK.
  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, const RecordContents& contents, Delivery delivery = {});
  // The same from a list of pairs (encoded first, on a buffer of the calling thread).
  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, std::span<const Content> contents, Delivery delivery = {});

  // Sends the open batches now, without waiting for their linger time.
  void Flush();

  // Takes no more records, sends what is queued and returns when every batch was accepted or
  // given up, or after close_timeout (the rest is then abandoned, and the project's uploads in
  // progress are ended: LogProject::AbortUploads). Idempotent.
  void Close();

  // The memory budget's use now, for flow control (see Watermarks); two atomic loads.
  BudgetUse Budget() const;

  ProducerStats Stats() const;
  ProducerHealth Health() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rampart::logstore
