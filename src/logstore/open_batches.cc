/*
 * Frames each record straight into an open batch of the calling thread's lane, paying for it from
 * credit the lane has already reserved in the shared memory budget. Add goes back to the budget
 * only when that credit falls short, and returns a batch that the record filled; TakeDue removes
 * batches by age, or all of them. Whoever takes a batch out of `open` also clears `last` if it
 * points there, under the same lane lock, or the next Add would write through a stale pointer.
 */
#include "logstore/open_batches.h"

#include <algorithm>

#include "logstore/errors.h"

namespace rampart::logstore::internal {

namespace {

// The thread's lane: threads are spread over lanes in the order they first add a record.
std::size_t LaneOfThisThread(std::size_t lanes) {
  // One counter serves the whole process, so a thread keeps its number in every OpenBatches. With
  // 8 lanes, the ninth thread draws 8 and shares lane 0 with the first.
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % lanes;
}

}  // namespace

OpenBatches::OpenBatches(const ProducerConfig& config, MemoryBudget& budget, Clock& clock,
                         std::atomic<int64_t>& in_flight)
    : config_(config),
      budget_(budget),
      clock_(clock),
      in_flight_(in_flight),
      lanes_(static_cast<std::size_t>(std::max(1, config.batch_lanes))),
      pool_(static_cast<std::size_t>(config.max_batch_size) + 64 * 1024, lanes_.size() + 2),
      credit_chunk_(std::clamp<int64_t>(config.total_size_bytes / 64, 1, 64 * 1024)) {}

Result<BatchPtr> OpenBatches::Add(const KeyView& key, uint32_t time, std::string_view contents,
                                  const LogLength& length, const Delivery& delivery) {
  const auto need = static_cast<int64_t>(length.total);
  Lane& lane = lanes_[LaneOfThisThread(lanes_.size())];
  base::MutexLock lock(lane.mu);
  if (lane.credit < need) {
    // Reserved outside the lane lock: the wait may be long and the timer needs the lane.
    lock.Unlock();
    const int64_t chunk = std::max(need, credit_chunk_);  // credit_chunk_ <= the budget
    RETURN_IF_ERROR(budget_.Reserve(chunk));
    lock.Lock();
    // Other threads may have spent credit while the lock was open, but credit is never negative,
    // so adding at least `need` covers this record without a second check.
    lane.credit += chunk;
  }
  // Checked under the lane's lock: once the budget is closed, the final TakeDue visits each lane
  // once, and a record added behind it would stay in `open`. The credit goes back here because
  // ReleaseCredit may already have passed this lane.
  if (budget_.closed()) {
    budget_.Release(lane.credit);
    lane.credit = 0;
    return Status::FailedPrecondition(kProducerClosedText);
  }
  lane.credit -= need;
  // A thread mostly writes one logstore, topic and source: try the lane's last batch before
  // hashing the key.
  Batch* b = lane.last;
  if (b == nullptr || !KeyEq{}(key, b->key)) {
    auto it = lane.open.find(key);
    if (it == lane.open.end()) {
      auto batch = std::make_unique<Batch>();
      batch->key = BatchKey{std::string(key.logstore), std::string(key.topic), std::string(key.source)};
      batch->created = clock_.Now();
      batch->raw = pool_.Take();
      in_flight_.fetch_add(1, std::memory_order_relaxed);
      it = lane.open.emplace(batch->key, std::move(batch)).first;
    }
    b = it->second.get();
    lane.last = b;
  }
  // The pairs are already in wire form: framed as a Log and copied in one piece.
  PutLog(b->raw.Extend(length.total), time, contents, length);
  b->memory += need;
  ++b->count;
  if (delivery.done != nullptr) {
    if (b->deliveries.empty()) {
      b->deliveries.reserve(256);
      b->delivery_records.reserve(256);
    }
    b->deliveries.push_back(delivery);
    // Zero-based position in the batch: if records 0 and 2 carry a delivery and record 1 does not,
    // this holds 0, 2.
    b->delivery_records.push_back(b->count - 1);
  }
  BatchPtr full;
  if (static_cast<int64_t>(b->raw.size()) >= config_.max_batch_size || b->count >= config_.max_batch_count) {
    auto it = lane.open.find(key);
    full = std::move(it->second);
    lane.open.erase(it);
    lane.last = nullptr;
  }
  return full;
}

std::vector<BatchPtr> OpenBatches::TakeDue(bool all) {
  const auto now = clock_.Now();
  std::vector<BatchPtr> due;
  for (Lane& lane : lanes_) {
    base::MutexLock lock(lane.mu);
    for (auto it = lane.open.begin(); it != lane.open.end();) {
      if (all || now - it->second->created >= config_.linger) {
        if (lane.last == it->second.get()) lane.last = nullptr;
        due.push_back(std::move(it->second));
        it = lane.open.erase(it);
      } else {
        ++it;
      }
    }
  }
  return due;
}

void OpenBatches::ReleaseCredit() {
  for (Lane& lane : lanes_) {
    base::MutexLock lock(lane.mu);
    budget_.Release(lane.credit);
    lane.credit = 0;
  }
}

uint64_t OpenBatches::CountRecords(Clock::TimePoint& oldest) {
  uint64_t records = 0;
  for (Lane& lane : lanes_) {
    base::MutexLock lock(lane.mu);
    for (const auto& [key, b] : lane.open) {
      records += static_cast<uint64_t>(b->count);
      oldest = std::min(oldest, b->created);
    }
  }
  return records;
}

}  // namespace rampart::logstore::internal
