// StopContext: the one cancellable stop request shared by the service tasks.
// Cancel() is safe from any thread and idempotent; waiters wake at once.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/mutex.h"

namespace rampart {

class StopContext {
 public:
  void Cancel() {
    std::vector<std::function<void()>> callbacks;
    {
      base::MutexLock lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    cv_.SignalAll();
    for (auto& cb : callbacks) cb();
  }

  bool Cancelled() const {
    base::MutexLock lock(mu_);
    return cancelled_;
  }

  // Blocks until Cancel() has been called.
  void Wait() const {
    base::MutexLock lock(mu_);
    while (!cancelled_) cv_.Wait(mu_);
  }

  // Returns true when cancelled within `timeout`.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = base::CondVar::Clock::now() +
                          std::chrono::ceil<base::CondVar::Clock::duration>(timeout);
    base::MutexLock lock(mu_);
    while (!cancelled_ && cv_.WaitUntil(mu_, deadline)) {
    }
    return cancelled_;
  }

  // Runs `cb` once when cancelled (at once, on this thread, if already so).
  // Callbacks run on the cancelling thread and must not block for long.
  void OnCancel(std::function<void()> cb) {
    {
      base::MutexLock lock(mu_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

}  // namespace rampart
