#include "rivet/server_work_pool.h"

#include <thread>
#include <utility>

namespace rampart::rivet {

WorkPool::WorkPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

WorkPool::~WorkPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

WorkPool& WorkPool::Default() {
  static WorkPool* pool = new WorkPool();  // Leaked: request tasks may run until exit.
  return *pool;
}

void WorkPool::Submit(std::function<void()> task) {
  bool start_thread = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    // Idle threads each take one queued task; start one more when the queue
    // is longer than what idle threads will take.
    if (queue_.size() > idle_ && threads_ < max_threads_) {
      ++threads_;
      start_thread = true;
    }
  }
  if (start_thread) {
    std::thread([this] { WorkerLoop(); }).detach();
  } else {
    cv_.notify_one();
  }
}

void WorkPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idle_timeout_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // Idle too long.
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // Release captures outside the lock.
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

}  // namespace rampart::rivet
