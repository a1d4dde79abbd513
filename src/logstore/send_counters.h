// SendCounters: the producer's counters since start (see ProducerStats), bumped by the sender
// threads. Thread-safe: atomics, and one lock, taken alone, for the counts by cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/mutex.h"
#include "logstore/producer.h"

namespace rampart::logstore::internal {

class SendCounters {
 public:
  void Sent(uint64_t records, uint64_t raw_bytes, uint64_t wire_bytes) {
    records_sent_.fetch_add(records, std::memory_order_relaxed);
    batches_sent_.fetch_add(1, std::memory_order_relaxed);
    raw_bytes_sent_.fetch_add(raw_bytes, std::memory_order_relaxed);
    wire_bytes_sent_.fetch_add(wire_bytes, std::memory_order_relaxed);
  }
  void GaveUp(uint64_t records, const std::string& cause) {
    records_given_up_.fetch_add(records, std::memory_order_relaxed);
    batches_given_up_.fetch_add(1, std::memory_order_relaxed);
    base::MutexLock lock(mu_);
    ++given_up_by_cause_[cause];
  }
  void Attempt() { attempts_.fetch_add(1, std::memory_order_relaxed); }
  void Split() { batches_split_.fetch_add(1, std::memory_order_relaxed); }

  // Fills the counters of `s`; leaves its gauges alone.
  void CopyTo(ProducerStats& s) const {
    s.records_sent = records_sent_.load();
    s.batches_sent = batches_sent_.load();
    s.records_given_up = records_given_up_.load();
    s.batches_given_up = batches_given_up_.load();
    s.batches_split = batches_split_.load();
    s.attempts = attempts_.load();
    s.raw_bytes_sent = raw_bytes_sent_.load();
    s.wire_bytes_sent = wire_bytes_sent_.load();
    base::MutexLock lock(mu_);
    s.batches_given_up_by_cause = given_up_by_cause_;
  }

 private:
  std::atomic<uint64_t> records_sent_{0}, batches_sent_{0}, records_given_up_{0}, batches_given_up_{0},
      batches_split_{0}, attempts_{0}, raw_bytes_sent_{0}, wire_bytes_sent_{0};
  mutable base::Mutex mu_;
  std::map<std::string, uint64_t> given_up_by_cause_ GUARDED_BY(mu_);
};

}  // namespace rampart::logstore::internal
