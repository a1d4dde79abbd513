/*
 * Hands queued pointers from a submitting thread to a fixed set of workers and wakes those workers
 * sparingly. Submit() stamps and queues items in pieces that fit; a worker takes a share under
 * mu_, runs it with the lock released, then looks at the queue again. Late wakes come from the
 * submitter's calls and from workers that have just taken a share, so both paths go through
 * WakeForQueueLocked().
 */
#include "kafka/slot_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "logging/logger.h"

namespace rampart::kafka {

SlotPool::SlotPool(int slots, Task task, std::function<void(void*)> discard,
                   std::size_t queue_capacity)
    : slots_(slots),
      capacity_(queue_capacity),
      task_(std::move(task)),
      discard_(std::move(discard)) {
  workers_.reserve(static_cast<std::size_t>(slots));
  for (int i = 0; i < slots; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

SlotPool::~SlotPool() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  work_cv_.SignalAll();
  for (std::thread& t : workers_) t.join();
  // The workers are joined, so nobody else takes from queue_ and it is read without the lock.
  for (const Queued& q : queue_) discard_(q.item);
}

void SlotPool::WakeOneLocked() {
  if (sleeping_ <= wakes_pending_) return;  // every worker is awake or being woken
  ++wakes_pending_;
  work_cv_.Signal();
}

void SlotPool::WakeForQueueLocked(Clock::time_point now) {
  if (queue_.empty()) return;
  // Running, between two tasks, or being woken: each of them comes to the queue soon.
  const int awake = slots_ - sleeping_ + wakes_pending_;
  // With 3 slots, 3 sleeping and no wake pending, awake is 0 and one worker is woken at once. That
  // pending wake makes it 1, so the next call goes by the age of the front item.
  if (awake == 0) {
    WakeOneLocked();
  } else if (now - queue_.front().since >= kWakeAfter && now - last_late_wake_ >= kWakeAfter) {
    last_late_wake_ = now;  // one more per kWakeAfter, so a burst does not wake them all
    WakeOneLocked();
  }
}

std::size_t SlotPool::WakeIfWaiting() {
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(mu_);
  WakeForQueueLocked(now);
  return queue_.size();
}

void SlotPool::Submit(std::span<void* const> items) {
  base::MutexLock lock(mu_);
  std::size_t next = 0;
  while (next < items.size()) {
    // A submitter blocked here cannot call WakeIfWaiting(), so each timeout makes the same check
    // for it.
    while (queue_.size() >= capacity_) {
      submit_waiting_ = true;
      if (!space_cv_.WaitFor(mu_, kWakeAfter)) {
        WakeForQueueLocked(Clock::now());
      }
    }
    submit_waiting_ = false;
    // With capacity 256 and an empty queue, 300 items go in as 256 first and the other 44 as room
    // appears.
    const std::size_t n = std::min(items.size() - next, capacity_ - queue_.size());
    const Clock::time_point now = Clock::now();
    for (std::size_t i = next; i < next + n; ++i) queue_.push_back(Queued{items[i], now});
    next += n;
    WakeForQueueLocked(now);
  }
}

std::vector<void*> SlotPool::TakeQueued() {
  std::vector<void*> taken;
  {
    base::MutexLock lock(mu_);
    taken.reserve(queue_.size());
    for (const Queued& q : queue_) taken.push_back(q.item);
    queue_.clear();
  }
  space_cv_.Signal();
  idle_cv_.SignalAll();
  return taken;
}

void SlotPool::WorkerLoop() {
  pthread_setname_np(pthread_self(), "kafka-worker");
  void* hand[kMostTaken];
  base::MutexLock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++sleeping_;
      work_cv_.Wait(mu_);
      --sleeping_;
      if (wakes_pending_ > 0) --wakes_pending_;
    }
    if (stopping_) return;
    // With 4 slots, 7 waiting items give 1, 20 give 5, and 256 give 64, cut to 16. The queue is
    // not empty here, so n stays within its size.
    const std::size_t n =
        std::clamp<std::size_t>(queue_.size() / static_cast<std::size_t>(slots_), 1, kMostTaken);
    for (std::size_t i = 0; i < n; ++i) hand[i] = queue_[i].item;
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    // Counted under the same lock hold that removed the items, so WaitIdle() cannot see an idle
    // pool while items are in hand.
    ++running_;
    WakeForQueueLocked(Clock::now());
    // The submitter waits for half the queue, so that it is woken once per half, not per item.
    if (submit_waiting_ && queue_.size() <= capacity_ / 2) {
      submit_waiting_ = false;
      space_cv_.Signal();
    }
    lock.Unlock();
    Run(std::span<void* const>(hand, n));
    lock.Lock();
    --running_;
    if (idle_waiters_ > 0 && running_ == 0 && queue_.empty()) idle_cv_.SignalAll();
  }
}

void SlotPool::Run(std::span<void* const> items) {
  try {
    task_(items);
  } catch (const std::exception& e) {
    LOG_PANIC("kafka handler task failed: {}", e.what());
  } catch (...) {
    LOG_PANIC("kafka handler task failed");
  }
}

std::size_t SlotPool::queued() const {
  base::MutexLock lock(mu_);
  return queue_.size();
}

int SlotPool::running() const {
  base::MutexLock lock(mu_);
  return running_;
}

bool SlotPool::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lock(mu_);
  ++idle_waiters_;
  while (!(queue_.empty() && running_ == 0) && idle_cv_.WaitUntil(mu_, deadline)) {
  }
  --idle_waiters_;
  // Checked again after the loop, so a pool that became idle just as the deadline passed still
  // counts as idle.
  return queue_.empty() && running_ == 0;
}

void SlotPool::WaitIdle() {
  while (!WaitIdle(std::chrono::hours(1))) {
  }
}

}  // namespace rampart::kafka
