#include "kafka/slot_pool.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "base/cpu_relax.h"
#include "logging/logger.h"

namespace rampart::kafka {
namespace {

// Spinning rounds before a thread sleeps: long enough to bridge the gap between messages
// of a busy stream, short enough to cost little when it is quiet.
constexpr int kSpinRounds = 2000;

// Handing an item to a sleeping worker costs the submitter a wake-up: a system call and,
// on a virtual machine, an interrupt sent to another CPU. Before it wakes one, Submit
// waits this many rounds (about as long) for a spinning worker to come free.
constexpr int kRoundsBeforeWake = 128;

}  // namespace

SlotPool::SlotPool(int slots, std::function<void(void*)> task)
    : slots_(slots), task_(std::move(task)), workers_(new Worker[slots]) {
  for (int i = 0; i < slots; ++i) {
    Worker& w = workers_[i];
    w.thread = std::thread([this, &w] { WorkerLoop(w); });
  }
}

SlotPool::~SlotPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  for (int i = 0; i < slots_; ++i) {
    Worker& w = workers_[i];
    w.wake.fetch_add(1, std::memory_order_seq_cst);
    w.wake.notify_one();
  }
  for (int i = 0; i < slots_; ++i) workers_[i].thread.join();
}

// The first free worker that is still spinning, else the first free one, else null.
// Scanning from the start keeps the low-numbered workers busy and lets the rest sleep.
SlotPool::Worker* SlotPool::FindFree() {
  Worker* sleeping = nullptr;
  for (int i = 0; i < slots_; ++i) {
    Worker& w = workers_[i];
    if (w.mailbox.load(std::memory_order_seq_cst) != nullptr) continue;
    if (!w.asleep.load(std::memory_order_relaxed)) return &w;
    if (sleeping == nullptr) sleeping = &w;
  }
  return sleeping;
}

void SlotPool::Submit(void* item) {
  for (int spin = 0;; ++spin) {
    if (Worker* w = FindFree()) {
      if (spin >= kRoundsBeforeWake || !w->asleep.load(std::memory_order_relaxed)) {
        return Hand(*w, item);
      }
      CpuRelax();
      continue;
    }
    if (spin < kSpinRounds) {
      CpuRelax();
      continue;
    }
    // Announce, look once more, then sleep until a worker frees its slot. Pairs with
    // ReleaseSlot: either it sees the announcement or this scan sees its free mailbox.
    const uint32_t freed = slot_freed_.load(std::memory_order_acquire);
    submit_waiting_.store(true, std::memory_order_seq_cst);
    Worker* w = FindFree();
    if (w == nullptr) slot_freed_.wait(freed, std::memory_order_acquire);
    submit_waiting_.store(false, std::memory_order_relaxed);
    if (w != nullptr) return Hand(*w, item);
    spin = 0;
  }
}

void SlotPool::Hand(Worker& w, void* item) {
  // Pairs with WaitForItem: a worker announcing its sleep re-checks its mailbox after.
  w.mailbox.store(item, std::memory_order_seq_cst);
  if (w.asleep.load(std::memory_order_seq_cst)) {
    w.wake.fetch_add(1, std::memory_order_release);
    w.wake.notify_one();
  }
}

void* SlotPool::WaitForItem(Worker& w) {
  for (;;) {
    for (int spin = 0; spin < kSpinRounds; ++spin) {
      if (void* item = w.mailbox.load(std::memory_order_acquire)) return item;
      if (stopping_.load(std::memory_order_relaxed)) return nullptr;
      CpuRelax();
    }
    const uint32_t wake = w.wake.load(std::memory_order_acquire);
    w.asleep.store(true, std::memory_order_seq_cst);
    void* item = w.mailbox.load(std::memory_order_seq_cst);
    if (item == nullptr && !stopping_.load(std::memory_order_seq_cst)) {
      w.wake.wait(wake, std::memory_order_acquire);
    }
    w.asleep.store(false, std::memory_order_relaxed);
    if (item != nullptr) return item;
    if (stopping_.load(std::memory_order_acquire)) return nullptr;
  }
}

void SlotPool::WorkerLoop(Worker& w) {
  pthread_setname_np(pthread_self(), "kafka-worker");
  while (void* item = WaitForItem(w)) RunOne(w, item);
}

void SlotPool::RunOne(Worker& w, void* item) {
  try {
    task_(item);
  } catch (const std::exception& e) {
    ReleaseSlot(w);
    LOG_PANIC("kafka handler task failed: {}", e.what());
  } catch (...) {
    ReleaseSlot(w);
    LOG_PANIC("kafka handler task failed");
  }
  ReleaseSlot(w);
}

void SlotPool::ReleaseSlot(Worker& w) {
  // seq_cst pairs with the announcements of Submit and WaitIdle: a waiter either sees
  // the free mailbox or is told.
  w.mailbox.store(nullptr, std::memory_order_seq_cst);
  if (submit_waiting_.load(std::memory_order_seq_cst)) {
    slot_freed_.fetch_add(1, std::memory_order_release);
    slot_freed_.notify_one();
  }
  if (idle_waiters_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(idle_mu_);
    idle_cv_.notify_all();
  }
}

bool SlotPool::AllFree() const {
  for (int i = 0; i < slots_; ++i) {
    if (workers_[i].mailbox.load(std::memory_order_seq_cst) != nullptr) return false;
  }
  return true;
}

int SlotPool::running() const {
  int n = 0;
  for (int i = 0; i < slots_; ++i) {
    if (workers_[i].mailbox.load(std::memory_order_acquire) != nullptr) ++n;
  }
  return n;
}

int SlotPool::free_awake() const {
  int n = 0;
  for (int i = 0; i < slots_; ++i) {
    const Worker& w = workers_[i];
    if (w.mailbox.load(std::memory_order_acquire) == nullptr &&
        !w.asleep.load(std::memory_order_relaxed)) {
      ++n;
    }
  }
  return n;
}

bool SlotPool::WaitIdle(std::chrono::milliseconds timeout) {
  idle_waiters_.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lock(idle_mu_);
  bool idle = idle_cv_.wait_for(lock, timeout, [this] { return AllFree(); });
  lock.unlock();
  idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return idle;
}

void SlotPool::WaitIdle() {
  while (!WaitIdle(std::chrono::hours(1))) {
  }
}

}  // namespace rampart::kafka
