// SlotPool: runs tasks on a fixed set of worker threads, at most `slots` at once.
// Kept rather than a queue and a condition variable: the single dispatcher hands every
// message over, and a hand-over here costs it no system call while workers are busy.
//
// Each worker is one slot. Submit() takes a free worker (blocking while every worker
// runs a task) and hands it the item; the worker runs the task and is free again when it
// ends. So no more than `slots` tasks run at once, and an item is taken from the caller
// only when a worker is free: there is no queue of waiting items. With one slot, tasks
// run strictly one after the other in submission order.
//
// Hand-over goes through a mailbox per worker, on its own cache line, written only by
// the submitting thread and by that worker: a busy stream costs one cache-line transfer
// each way per item and no system call, and idle workers spinning on their own mailbox
// disturb nobody. Submit prefers a worker that is still spinning, and waits a few
// microseconds for one to come free before it wakes a sleeping one, so at moderate rates
// the same few stay warm and the others sleep without being woken for every item.
//
// Thread rule: Submit() from one thread only (the dispatcher); WaitIdle(), running()
// and free_awake() from any thread. The destructor stops and joins the workers (a
// running task ends first); it must not run while Submit() is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rampart::kafka {

class SlotPool {
 public:
  // `task` runs on a worker for each submitted item; it must not throw (an exception
  // gives its slot back and then ends the process). REQUIRES: slots >= 1.
  SlotPool(int slots, std::function<void(void*)> task);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Takes a free worker, waiting while all are busy, and hands it `item`.
  // REQUIRES: item != nullptr.
  void Submit(void* item);

  // Waits until no task runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  void WaitIdle();

  // Tasks that hold a slot now.
  int running() const;

  // Free workers that are still spinning: items handed to them cost no wake-up. Only
  // the submitting thread makes workers busy, so when it asks, its next that many
  // Submit() calls find a free worker at once.
  int free_awake() const;

 private:
  struct alignas(64) Worker {
    // The item being handed over or run; null while the worker is free.
    std::atomic<void*> mailbox{nullptr};
    std::atomic<bool> asleep{false};  // Set before the worker sleeps on `wake`.
    std::atomic<uint32_t> wake{0};    // Bumped (and notified) to wake the worker.
    std::thread thread;
  };

  Worker* FindFree();
  void Hand(Worker& w, void* item);
  void WorkerLoop(Worker& w);
  void* WaitForItem(Worker& w);
  void RunOne(Worker& w, void* item);
  void ReleaseSlot(Worker& w);
  bool AllFree() const;

  const int slots_;
  const std::function<void(void*)> task_;
  std::unique_ptr<Worker[]> workers_;
  std::atomic<bool> stopping_{false};

  // The submitter, when every worker is busy, announces itself and sleeps on
  // `slot_freed_`; a worker that frees its slot while it is announced wakes it.
  alignas(64) std::atomic<bool> submit_waiting_{false};
  std::atomic<uint32_t> slot_freed_{0};

  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::atomic<int> idle_waiters_{0};
};

}  // namespace rampart::kafka
