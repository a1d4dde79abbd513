// The blocking-work pool: threads for request handling that may block on
// other servers (a log-service query, Redis). Submit never blocks and never
// refuses: tasks wait in an unbounded queue; the pool starts another thread
// when a task arrives and no thread is idle (up to a generous maximum), and a
// thread that stays idle for a while ends. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "base/mutex.h"

namespace rampart::rivet {

class WorkPool {
 public:
  explicit WorkPool(size_t max_threads = 256,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  // Waits for queued and running tasks to finish and for every thread to end.
  ~WorkPool();

  // Runs `task` on a pool thread. A task must not throw.
  void Submit(std::function<void()> task);

  // The process-wide pool that servers use. Never destroyed.
  static WorkPool& Default();

 private:
  void WorkerLoop();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  base::Mutex mu_;
  base::CondVar cv_;       // A task was queued, or stopping.
  base::CondVar done_cv_;  // A thread ended.
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace rampart::rivet
