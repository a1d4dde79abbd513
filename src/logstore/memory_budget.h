// MemoryBudget: the bytes of records queued and not yet accepted or given up, against a
// total. Reserve waits for room as long as it takes, until Close(); Release gives room back
// and wakes the waiters. Use() is what flow control reads (see Watermarks).
//
// Thread-safety: every method may be called from any thread. The count itself is an atomic;
// the lock serves only the waits for room and is taken alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "base/status.h"
#include "logstore/watermarks.h"

namespace rampart::logstore::internal {

class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t total_bytes) : total_(total_bytes) {}

  // Takes `bytes` (<= total()), waiting for room. Errors: kFailedPrecondition
  // kProducerClosedText once Close() was called, before or during the wait.
  Status Reserve(int64_t bytes);
  // Takes `bytes` if there is room now; never waits.
  bool TryReserve(int64_t bytes);
  void Release(int64_t bytes);

  // Ends the waits (they fail) and refuses later ones. Idempotent.
  void Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Two atomic loads.
  BudgetUse Use() const {
    return BudgetUse{used_.load(std::memory_order_relaxed), waiters_.load(std::memory_order_relaxed) > 0};
  }
  int64_t total() const { return total_; }

 private:
  const int64_t total_;
  std::atomic<int64_t> used_{0};
  std::atomic<int> waiters_{0};      // Reserve calls waiting for room
  std::atomic<bool> closed_{false};  // set under mu_, so that no waiter misses it
  base::Mutex mu_;
  base::CondVar room_cv_;
};

}  // namespace rampart::logstore::internal
