// A counter of running service tasks that can be waited on until it drops to zero.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace rampart::service {

class RunningService {
 public:
  void Add() {
    base::MutexLock lock(mu_);
    ++count_;
  }

  void Done() {
    base::MutexLock lock(mu_);
    if (--count_ == 0) cv_.SignalAll();
  }

  void Wait() {
    base::MutexLock lock(mu_);
    while (count_ != 0) cv_.Wait(mu_);
  }

  // Wait() for at most `timeout`; the tasks still running then (0 when all ended).
  int WaitFor(std::chrono::milliseconds timeout) {
    const auto deadline = base::CondVar::Clock::now() + timeout;
    base::MutexLock lock(mu_);
    while (count_ != 0 && cv_.WaitUntil(mu_, deadline)) {
    }
    return count_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace rampart::service
