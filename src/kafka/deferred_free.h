// DeferredFree: a bounded queue of pointers that handler threads hand back so that one
// thread releases them. librdkafka allocates messages on its broker thread; freeing them
// from many handler threads at once makes those threads queue on that allocator arena's
// lock, while one thread freeing them meets no contention. The queue moves pointers as
// they are.
//
// Thread-safe: TryPush and Drain from any threads. A push holds the lock for one append;
// a drain takes the whole queue at once and releases it outside that lock, so pushers
// never wait for a release.
#pragma once

#include <cstddef>
#include <vector>

#include "base/mutex.h"

namespace rampart::kafka {

class DeferredFree {
 public:
  explicit DeferredFree(std::size_t capacity = 8192) : capacity_(capacity) {}

  // False when `capacity` pointers are queued; the caller then releases `p` itself.
  bool TryPush(void* p) LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(mu_);
    if (queued_.size() >= capacity_) return false;
    queued_.push_back(p);
    return true;
  }

  // Calls `release(p)` for every pointer queued by now; returns how many. Concurrent
  // drains take turns.
  template <class F>
  std::size_t Drain(F&& release) LOCKS_EXCLUDED(drain_mu_, mu_) {
    base::MutexLock drain_lock(drain_mu_);
    {
      base::MutexLock lock(mu_);
      draining_.swap(queued_);  // both keep their storage from round to round
    }
    for (void* p : draining_) release(p);
    const std::size_t n = draining_.size();
    draining_.clear();
    return n;
  }

 private:
  const std::size_t capacity_;
  base::Mutex drain_mu_ ACQUIRED_BEFORE(mu_);
  std::vector<void*> draining_ GUARDED_BY(drain_mu_);
  base::Mutex mu_;
  std::vector<void*> queued_ GUARDED_BY(mu_);
};

}  // namespace rampart::kafka
