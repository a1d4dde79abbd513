// Producer: the batching writer of one project. Send() copies a record's encoded pairs into the
// LogGroup wire form of the open batch for its (logstore, topic, source) and returns; batches
// go out when they reach a size, a record count or an age, LZ4-compressed, on a pool of sender
// threads; failed batches are retried with exponential back-off and finally given up, which is
// logged through the library logger with the number of records lost.
//
// Memory: every queued record counts its encoded size against `total_size_bytes` until its
// batch is sent or given up. Send() waits up to `max_block` for room and then fails.
//
// Thread-safety: Send() and Close() may be called from any thread. The project handle passed
// in must outlive the producer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "logstore/record_contents.h"

namespace rampart::logstore {

class LogProject;

struct ProducerConfig {
  int64_t total_size_bytes = 100 * 1024 * 1024;  // memory for records not yet sent
  int max_io_workers = 50;                       // concurrent sends at most
  std::chrono::milliseconds max_block{60'000};   // longest wait of Send() for memory
  int64_t max_batch_size = 512 * 1024;           // a batch goes at this many encoded bytes
  int max_batch_count = 4096;                    // ... or this many records
  std::chrono::milliseconds linger{2000};        // ... or when it is this old
  int retries = 10;                              // retries of a failed batch
  int max_reserved_attempts = 11;                // attempts kept on record per batch
  std::chrono::milliseconds base_retry_backoff{100};
  std::chrono::milliseconds max_retry_backoff{50'000};
  std::vector<int> no_retry_status_codes{400, 404};
  // Open batches per key, picked by the sending thread: more lanes, less lock contention.
  int batch_lanes = 8;
  // Longest wait of Close() for queued records; what is left then is given up.
  std::chrono::milliseconds close_timeout{60'000};
};

// Counters since start (monotonic; read at any time).
struct ProducerStats {
  uint64_t records_sent = 0;
  uint64_t batches_sent = 0;
  uint64_t records_given_up = 0;
  uint64_t batches_given_up = 0;
  uint64_t attempts = 0;           // PutLogs requests made
  uint64_t raw_bytes_sent = 0;     // LogGroup bytes of sent batches, before compression
  uint64_t wire_bytes_sent = 0;    // the same after compression
  int64_t bytes_in_use = 0;        // memory counted against total_size_bytes now
  uint64_t batches_waiting_retry = 0;  // failed batches waiting for their next attempt now
};

class Producer {
 public:
  // Starts the sender and timer threads at once.
  Producer(LogProject& project, ProducerConfig config);
  // Close(), then joins the threads.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Queues one record. Errors: kFailedPrecondition kProducerClosedText after Close();
  // kResourceExhausted kProducerNoMemoryText when no room came free within max_block;
  // kInvalidArgument kRecordTooLargeText for a record larger than the whole budget.
  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, const RecordContents& contents);
  // The same from a list of pairs (encoded first, on a buffer of the calling thread).
  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, std::span<const Content> contents);

  // Takes no more records, sends what is queued and returns when every batch was sent or given
  // up, or after close_timeout (the rest is then given up). Idempotent.
  void Close();

  ProducerStats Stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rampart::logstore
