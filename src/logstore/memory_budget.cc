#include "logstore/memory_budget.h"

#include "logstore/errors.h"

namespace rampart::logstore::internal {

Status MemoryBudget::Reserve(int64_t bytes) {
  if (TryReserve(bytes)) return Status::Ok();
  base::MutexLock lock(mu_);
  waiters_.fetch_add(1);
  bool got = false;
  while (!closed() && !(got = TryReserve(bytes))) room_cv_.Wait(mu_);
  waiters_.fetch_sub(1);
  if (!got) return Status::FailedPrecondition(kProducerClosedText);
  return Status::Ok();
}

bool MemoryBudget::TryReserve(int64_t bytes) {
  int64_t cur = used_.load(std::memory_order_relaxed);
  while (cur + bytes <= total_) {
    if (used_.compare_exchange_weak(cur, cur + bytes, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void MemoryBudget::Release(int64_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_acq_rel);
  if (waiters_.load() > 0) {
    base::MutexLock lock(mu_);
    room_cv_.SignalAll();
  }
}

void MemoryBudget::Close() {
  {
    base::MutexLock lock(mu_);
    closed_.store(true, std::memory_order_release);
  }
  room_cv_.SignalAll();
}

}  // namespace rampart::logstore::internal
