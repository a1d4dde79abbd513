// Clock: the producer's time, in one place so that tests can drive it. Now() dates batches,
// back-offs and the failure lines; WaitUntil is how the producer's threads sleep until a time
// (the timer until the next retry or tick, Close() until its closing wait ends).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace rampart::logstore {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Gives up `mu` until `cv` is signalled or the clock reaches `deadline`, then takes it
  // again; false once `deadline` has passed. May wake early: callers wait in a loop.
  virtual bool WaitUntil(base::CondVar& cv, base::Mutex& mu, TimePoint deadline)
      EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;

  // The steady clock and real waits; lives as long as the process.
  static Clock& Real();
};

}  // namespace rampart::logstore
