#include "rivet/server_work_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "base/mutex.h"

namespace rampart::rivet {

WorkPool::WorkPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkPool::~WorkPool() {
  base::MutexLock lock(mu_);
  stopping_ = true;
  cv_.SignalAll();
  while (threads_ != 0) done_cv_.Wait(mu_);
}

WorkPool& WorkPool::Default() {
  static WorkPool* pool = new WorkPool();  // Leaked: request tasks may run until exit.
  return *pool;
}

void WorkPool::Submit(std::function<void()> task) {
  bool start_thread = false;
  {
    base::MutexLock lock(mu_);
    queue_.push_back(std::move(task));
    // Idle threads each take one queued task; start one more when the queue
    // is longer than what idle threads will take.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread([this] {
      // Named, or it would carry the name of the thread that started it (a loop's).
      pthread_setname_np(pthread_self(), "rivet-work");
      WorkerLoop();
    }).detach();
  } else {
    cv_.Signal();
  }
}

void WorkPool::WorkerLoop() {
  base::MutexLock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto deadline = base::CondVar::Clock::now() + idle_timeout_;
      while (queue_.empty() && !stopping_ && cv_.WaitUntil(mu_, deadline)) {
      }
      --idle_;
      if (queue_.empty() && !stopping_) break;  // Idle too long.
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    task();
    task = nullptr;  // Release captures outside the lock.
    lock.Lock();
  }
  --threads_;
  done_cv_.SignalAll();
}

}  // namespace rampart::rivet
