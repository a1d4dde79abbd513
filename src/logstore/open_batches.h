// OpenBatches: the batches still taking records, one per (logstore, topic, source) in each
// lane. A batch leaves when it reaches `max_batch_size` encoded bytes or `max_batch_count`
// records (Add hands it back), or when it is `linger` old (TakeDue, called by the timer).
//
// Lanes: the sending thread picks its lane, so that threads adding records at once mostly take
// different locks. With a single lane, 8 threads add about 1.9 M records/s instead of 18 M,
// and the login pipeline falls to 0.7 × the bare consumer.
//
// Room for records is taken from the memory budget a chunk at a time, per lane, rather than
// once per record.
//
// Thread-safety: every method may be called from any thread. Lock order: a lane's lock, then
// the buffer pool's or the budget's (a new batch takes a buffer; unused credit goes back);
// the wait for room is made without the lane's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "logstore/batch.h"
#include "logstore/clock.h"
#include "logstore/log_group.h"
#include "logstore/memory_budget.h"
#include "logstore/producer.h"

namespace rampart::logstore::internal {

class OpenBatches {
 public:
  // `budget`, `clock` and `in_flight` (batches created and not yet finished: a new batch
  // counts itself there) must outlive it.
  OpenBatches(const ProducerConfig& config, MemoryBudget& budget, Clock& clock,
              std::atomic<int64_t>& in_flight);

  // Adds one record (`contents` in wire form, framed by `length`) to its key's open batch,
  // waiting for room in the budget. Returns the batch when the record filled it (it is no
  // longer open), else null. Errors: those of MemoryBudget::Reserve (a closed budget, also
  // when it closes during the wait).
  Result<BatchPtr> Add(const KeyView& key, uint32_t time, std::string_view contents,
                       const LogLength& length, const Delivery& delivery);

  // Takes the batches at least `linger` old, or all of them with `all`.
  std::vector<BatchPtr> TakeDue(bool all);

  // Gives the lanes' unused room back to the budget (at the close, once it takes no more).
  void ReleaseCredit();

  // The records in open batches, and the creation time of the oldest of them (`oldest` is
  // lowered, never raised).
  uint64_t CountRecords(Clock::TimePoint& oldest);

  // Seals a batch taken from here (batch.h's Seal); its raw buffer goes back for reuse.
  void Seal(Batch& b) { internal::Seal(b, pool_); }

 private:
  struct Lane {
    base::Mutex mu;
    std::unordered_map<BatchKey, BatchPtr, KeyHash, KeyEq> open GUARDED_BY(mu);
    Batch* last GUARDED_BY(mu) = nullptr;  // the batch written last, one of `open`, or null
    // Budget bytes reserved and not yet handed to a record.
    int64_t credit GUARDED_BY(mu) = 0;
  };

  const ProducerConfig& config_;
  MemoryBudget& budget_;
  Clock& clock_;
  std::atomic<int64_t>& in_flight_;
  std::vector<Lane> lanes_;
  BufferPool pool_;
  const int64_t credit_chunk_;  // bytes a lane reserves at a time
};

}  // namespace rampart::logstore::internal
