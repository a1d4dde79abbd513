// Test helper: a Clock that moves only when the test says so. Threads that wait on it sleep
// until Advance() passes their deadline (or they are signalled); WaitForWaiter lets a test see
// which deadline a thread sleeps until, which is how the producer's back-off shows.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "logstore/clock.h"

namespace rampart::logstore::testing {

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary but fixed point, far from zero.
  FakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool WaitUntil(base::CondVar& cv, base::Mutex& mu, TimePoint deadline) override
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (now_ >= deadline || free_) return false;
      id = ++next_id_;
      waiters_.push_back({id, &cv, &mu, deadline});
    }
    changed_.notify_all();
    cv.Wait(mu);  // Advance signals under `mu`, so the wake-up cannot fall before this wait
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [&](const Waiter& w) { return w.id == id; });
    return now_ < deadline && !free_;
  }

  // While free, every wait ends at once as if its deadline had passed: for taking a producer
  // down after a failed check, when no test is left to move the clock.
  void SetFree(bool free) {
    {
      std::lock_guard lock(mu_);
      free_ = free;
    }
    Advance(Duration::zero());
  }

  // Moves the clock on and wakes every waiter (each checks its own deadline).
  void Advance(Duration d) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      waiters = waiters_;
    }
    for (const Waiter& w : waiters) {
      base::MutexLock lock(*w.mu);
      w.cv->SignalAll();
    }
  }

  // Waits (real time, at most `timeout`) until some thread sleeps until exactly `deadline`.
  bool WaitForWaiter(TimePoint deadline, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.deadline == deadline; });
    });
  }

 private:
  struct Waiter {
    uint64_t id;
    base::CondVar* cv;
    base::Mutex* mu;
    TimePoint deadline;
  };

  std::mutex mu_;
  std::condition_variable changed_;
  TimePoint now_;
  bool free_ = false;
  uint64_t next_id_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace rampart::logstore::testing
