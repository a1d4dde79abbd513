// SlotPool: runs tasks on a fixed set of worker threads, at most `slots` at once.
//
// Submit() takes a slot (blocking while every slot is held) and hands the item to an
// idle worker; the worker runs the task and gives the slot back when it ends. So no
// more than `slots` tasks run at once, and an item is taken from the caller only when
// a slot is free: there is no queue of waiting items. With one slot, tasks run strictly
// one after the other in submission order.
//
// Hand-over is a lock-free ring; idle workers spin briefly and then sleep, so a busy
// stream costs no system call per item.
//
// Thread rule: Submit() from one thread only (the dispatcher); WaitIdle() and
// running() from any thread. The destructor stops and joins the workers; it must not
// run while Submit() is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rampart::kafka {

class SlotPool {
 public:
  // `task` runs on a worker for each submitted item; it must not throw (an exception
  // gives its slot back and then ends the process). REQUIRES: slots >= 1.
  SlotPool(int slots, std::function<void(void*)> task);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Takes a slot, waiting while all are held, and hands `item` to a worker.
  void Submit(void* item);

  // Waits until no task runs; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout);
  void WaitIdle();

  // Tasks that hold a slot now.
  int running() const { return slots_ - free_slots_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    void* item;
  };

  void Push(void* item);
  void* TryPop();
  void WorkerLoop();
  void* WaitForItem();
  void RunOne(void* item);
  void ReleaseSlot();

  const int slots_;
  const std::function<void(void*)> task_;
  const std::size_t mask_;
  std::unique_ptr<Cell[]> ring_;
  alignas(64) std::size_t enqueue_pos_ = 0;  // Only the submitting thread touches it.
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
  alignas(64) std::atomic<int> free_slots_;
  alignas(64) std::atomic<uint32_t> epoch_{0};  // Bumped to wake sleeping workers.
  std::atomic<int> sleepers_{0};
  std::atomic<int> spinners_{0};  // Idle workers still spinning on the ring.
  std::atomic<bool> stopping_{false};

  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  std::atomic<int> idle_waiters_{0};

  std::vector<std::thread> workers_;  // Last: joined before the members above go.
};

}  // namespace rampart::kafka
