// Batch: the records of one (logstore, topic, source) on their way to the log service. An
// open batch holds the encoded Logs in a RawBuffer; once sealed, only the LZ4-compressed
// LogGroup is kept, at its exact size (a batch waiting for a retry holds no more than that).
//
// Not thread-safe: a batch belongs to one owner at a time (its open-batch set, the send
// queue, a sender thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "logstore/clock.h"
#include "logstore/producer.h"
#include "logstore/raw_buffer.h"

namespace rampart::logstore::internal {

struct KeyView {
  std::string_view logstore, topic, source;
};

struct BatchKey {
  std::string logstore, topic, source;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.logstore);
    h = h * 31 + std::hash<std::string_view>{}(k.topic);
    return h * 31 + std::hash<std::string_view>{}(k.source);
  }
  std::size_t operator()(const BatchKey& k) const {
    return (*this)(KeyView{k.logstore, k.topic, k.source});
  }
};

struct KeyEq {
  using is_transparent = void;
  static KeyView View(const KeyView& k) { return k; }
  static KeyView View(const BatchKey& k) { return {k.logstore, k.topic, k.source}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    KeyView x = View(a), y = View(b);
    return x.logstore == y.logstore && x.topic == y.topic && x.source == y.source;
  }
};

struct Batch {
  BatchKey key;
  RawBuffer raw;     // the encoded Logs, until sealed
  std::string body;  // the compressed wire body, once sealed
  std::size_t raw_size = 0;  // LogGroup bytes before compression, once sealed
  bool sealed = false;
  int count = 0;
  int64_t memory = 0;  // bytes counted against the budget
  Clock::TimePoint created;
  Clock::TimePoint next_try;
  int attempts = 0;
  std::string last_error;
  std::vector<Delivery> deliveries;   // of the records that carry one
  std::vector<int> delivery_records;  // the record (from 0) of each of `deliveries`
};

using BatchPtr = std::unique_ptr<Batch>;

// Recycles the raw batch buffers: a fresh mapping per batch costs page faults. Thread-safe;
// its lock is taken last (nothing else is locked while it is held).
class BufferPool {
 public:
  BufferPool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}
  RawBuffer Take();
  // Keeps `b` for a later Take, unless enough are kept or its size is odd (then unmapped).
  void Give(RawBuffer b);

 private:
  const std::size_t capacity_;
  const std::size_t keep_;
  base::Mutex mu_;
  std::vector<RawBuffer> free_ GUARDED_BY(mu_);
};

// Closes the LogGroup, compresses it and gives the raw buffer back to `pool`.
void Seal(Batch& b, BufferPool& pool);

// Makes `group` (a whole LogGroup) the batch's wire body.
void Compress(Batch& b, const char* group, std::size_t size);

// The two halves of a sealed batch of two records or more, as sealed batches of their own:
// each keeps the key, the creation time, its records' deliveries and its share of the
// memory. False (and `b` untouched) when the body is not a group this producer wrote.
bool SplitInHalves(const Batch& b, BatchPtr (&halves)[2]);

// Calls the deliveries of the batch's records: one call per run of records with the same
// callbacks and context, with their tags in order. With `why` set, records whose delivery
// has `rejected` go there instead of to `done`.
void CallDeliveries(const Batch& b, DeliveryOutcome outcome, const Rejection* why);

}  // namespace rampart::logstore::internal
