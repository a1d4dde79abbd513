// A counter of running service tasks that can be waited on until it drops to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace rampart::app {

class RunningService {
 public:
  // Raises the count, runs `task` on the calling thread, lowers the count.
  void Run(const std::function<void()>& task) {
    Add();
    task();
    Done();
  }

  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }

  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  // Wait() for at most `timeout`; the tasks still running then (0 when all ended).
  int WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return count_ == 0; });
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace rampart::app
