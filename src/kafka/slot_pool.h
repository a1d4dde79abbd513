// SlotPool: runs tasks on a fixed set of worker threads, at most `slots` at once.
//
// Each worker is one slot. Submitted items wait in a short queue, in submission order,
// and free workers take the oldest; a worker runs the items it took one after the other.
// So no more than `slots` items are in hand at once, and with one slot items run strictly
// one after the other in submission order. Submit() waits
// while the queue is full, so the submitter never runs far ahead of the workers.
//
// Idle workers sleep, and only as many are woken as the queue needs: one when nobody is
// awake, and one more per kWakeAfter while the oldest waiting item has waited that long.
// Items arrive from Kafka in bursts; while the awake workers keep up with a burst the
// others stay asleep, so they do not all meet on the same locks for work that one of them
// could do. A backlog that outruns them reaches every worker, one per kWakeAfter, and so
// do items behind tasks that block, through WakeIfWaiting() (the submitter's every round).
//
// A worker takes its share of the waiting items at once (the queue divided by the slots,
// at most kMostTaken), so that busy workers meet on the lock, and the task on whatever it
// shares, once per few items. While fewer than two items per slot wait, it takes one:
// an item then never waits in the hand of a worker that is busy with another.
//
// Thread rule: Submit() and WakeIfWaiting() from one thread only (the dispatcher);
// TakeQueued(), WaitIdle(), queued() and running() from any thread. The destructor stops
// and joins the workers (running tasks end first) and discards what is still queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace rampart::kafka {

class SlotPool {
 public:
  static constexpr std::size_t kMostTaken = 16;
  // Long enough for one worker to clear a fetch's burst at a moderate rate, short enough
  // that a full-speed backlog has every worker within a few dozen milliseconds.
  static constexpr std::chrono::milliseconds kWakeAfter{3};

  // The items one worker took at once, to be run one after the other in order.
  using Task = std::function<void(std::span<void* const> items)>;

  // `task` runs on a worker for the items it takes; it must not throw (an exception ends
  // the process). `discard` runs for each item still queued when the pool is destroyed.
  // REQUIRES: slots >= 1, queue_capacity >= 1.
  SlotPool(int slots, Task task, std::function<void(void*)> discard, std::size_t queue_capacity);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Queues the items in order, waiting while the queue is full. REQUIRES: no item is null.
  void Submit(std::span<void* const> items);

  // Wakes a sleeping worker when the oldest waiting item has waited kWakeAfter; returns
  // the number of items waiting. Meant for every dispatch round.
  std::size_t WakeIfWaiting();

  // Removes and returns the items no worker has taken yet, oldest first.
  std::vector<void*> TakeQueued();

  // Waits until nothing is queued and no task runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  void WaitIdle();

  // Items waiting for a worker, and tasks that hold a slot now.
  std::size_t queued() const;
  int running() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    void* item;
    Clock::time_point since;
  };

  void WorkerLoop();
  void WakeForQueueLocked(Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WakeOneLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Run(std::span<void* const> items);

  const int slots_;
  const std::size_t capacity_;
  const Task task_;
  const std::function<void(void*)> discard_;

  mutable base::Mutex mu_;
  base::CondVar work_cv_;   // workers wait here for items
  base::CondVar space_cv_;  // the submitter waits here for room
  base::CondVar idle_cv_;   // WaitIdle waits here
  std::deque<Queued> queue_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;        // workers inside tasks
  int sleeping_ GUARDED_BY(mu_) = 0;       // workers inside work_cv_.Wait
  int wakes_pending_ GUARDED_BY(mu_) = 0;  // notified, not yet awake
  Clock::time_point last_late_wake_ GUARDED_BY(mu_);  // woken for an item that waited
  bool submit_waiting_ GUARDED_BY(mu_) = false;
  int idle_waiters_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_;
};

}  // namespace rampart::kafka
