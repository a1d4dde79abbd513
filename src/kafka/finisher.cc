/*
 * Drains the queue in rounds on its own thread until stopping_ is set. Flush and Finish drain on
 * the calling thread under stop_mu_, where finished_ tells them whether releasing is still
 * allowed. Finish and the destructor join the thread before their last drain, so no round can run
 * after it.
 */
#include "kafka/finisher.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace rampart::kafka {
namespace {

// A round this large means pointers come faster than the shortest wait lets them pile
// up cheaply: the next round starts at once.
constexpr std::size_t kBusyRound = 256;

}  // namespace

Finisher::Finisher(std::function<void(void*)> release, std::function<void(void*)> discard,
                   const char* thread_name, std::size_t capacity)
    : release_(std::move(release)), discard_(std::move(discard)), queue_(capacity) {
  thread_ = std::thread([this, thread_name] { Loop(thread_name); });
}

Finisher::~Finisher() {
  {
    base::MutexLock stop_lock(stop_mu_);
    StopLocked();
  }
  queue_.Drain(discard_);
}

void Finisher::Loop(const char* thread_name) {
  pthread_setname_np(pthread_self(), thread_name);
  std::chrono::microseconds wait = kMinWait;
  for (;;) {
    const std::size_t n = queue_.Drain(release_);
    if (n >= kBusyRound) {
      wait = kMinWait;
      if (stopping_.load(std::memory_order_acquire)) return;
      continue;
    }
    // Empty rounds double the wait from 200 µs to 400, 800 and so on up to 25,600, then 50,000,
    // where the cap cuts 51,200.
    wait = n > 0 ? kMinWait : std::min<std::chrono::microseconds>(wait * 2, kMaxWait);
    const auto deadline = base::CondVar::Clock::now() + wait;
    base::MutexLock lock(mu_);
    while (!stopping_.load(std::memory_order_acquire) && cv_.WaitUntil(mu_, deadline)) {
    }
    if (stopping_.load(std::memory_order_acquire)) return;
  }
}

void Finisher::StopLocked() {
  {
    base::MutexLock lock(mu_);
    // Set under mu_ so that the signal cannot fall between the thread's check of the flag and its
    // wait, which would delay the join until the deadline.
    stopping_.store(true, std::memory_order_release);
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void Finisher::Flush() {
  base::MutexLock stop_lock(stop_mu_);
  if (!finished_) queue_.Drain(release_);
}

void Finisher::Finish() {
  base::MutexLock stop_lock(stop_mu_);
  StopLocked();
  if (finished_) return;
  finished_ = true;
  queue_.Drain(release_);
}

}  // namespace rampart::kafka
