#include "kafka/slot_pool.h"

#include <exception>
#include <utility>

#include "logging/logger.h"

namespace rampart::kafka {
namespace {

// About 50-100 us of spinning before a worker sleeps: long enough to bridge the gap
// between messages of a busy stream, short enough to cost little when it is quiet.
constexpr int kSpinRounds = 2000;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

std::size_t RingSize(int slots) {
  std::size_t n = 2;
  while (n < static_cast<std::size_t>(slots) * 2) n <<= 1;
  return n;
}

}  // namespace

SlotPool::SlotPool(int slots, std::function<void(void*)> task)
    : slots_(slots),
      task_(std::move(task)),
      mask_(RingSize(slots) - 1),
      ring_(new Cell[mask_ + 1]),
      free_slots_(slots) {
  for (std::size_t i = 0; i <= mask_; ++i) {
    ring_[i].seq.store(i, std::memory_order_relaxed);
    ring_[i].item = nullptr;
  }
  workers_.reserve(slots);
  for (int i = 0; i < slots; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

SlotPool::~SlotPool() {
  stopping_.store(true, std::memory_order_seq_cst);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  epoch_.notify_all();
  for (auto& t : workers_) t.join();
}

void SlotPool::Submit(void* item) {
  // Take a slot. Only this thread takes slots, so a free one cannot vanish between
  // the check and the decrement.
  for (int spin = 0; free_slots_.load(std::memory_order_acquire) == 0; ++spin) {
    if (spin < kSpinRounds) {
      CpuRelax();
    } else {
      free_slots_.wait(0, std::memory_order_acquire);
    }
  }
  free_slots_.fetch_sub(1, std::memory_order_acq_rel);
  Push(item);
  // Wake a sleeping worker only when the spinning ones cannot take every queued item;
  // a wake-up is a system call, which would otherwise cost more than handing over.
  // The reads are read-modify-writes, ordered with a worker's own increments: a worker
  // that stops spinning or announces its sleep afterwards re-checks the ring first.
  const int spinning = spinners_.fetch_add(0, std::memory_order_seq_cst);
  const std::size_t queued = enqueue_pos_ - dequeue_pos_.load(std::memory_order_relaxed);
  if ((spinning == 0 || queued > static_cast<std::size_t>(spinning)) &&
      sleepers_.fetch_add(0, std::memory_order_seq_cst) > 0) {
    epoch_.fetch_add(1, std::memory_order_release);
    epoch_.notify_one();
  }
}

void SlotPool::Push(void* item) {
  // Items in the ring never exceed the slots held, so the ring is never full; a cell
  // can only lag while a worker that just took it has not yet released it.
  Cell& cell = ring_[enqueue_pos_ & mask_];
  while (cell.seq.load(std::memory_order_acquire) != enqueue_pos_) std::this_thread::yield();
  cell.item = item;
  cell.seq.store(enqueue_pos_ + 1, std::memory_order_release);
  ++enqueue_pos_;
}

void* SlotPool::TryPop() {
  std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell& cell = ring_[pos & mask_];
    std::size_t seq = cell.seq.load(std::memory_order_acquire);
    auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (dif == 0) {
      if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        void* item = cell.item;
        cell.seq.store(pos + mask_ + 1, std::memory_order_release);
        return item;
      }
    } else if (dif < 0) {
      return nullptr;
    } else {
      pos = dequeue_pos_.load(std::memory_order_relaxed);
    }
  }
}

void* SlotPool::WaitForItem() {
  for (;;) {
    spinners_.fetch_add(1, std::memory_order_seq_cst);
    for (int spin = 0; spin < kSpinRounds; ++spin) {
      if (void* item = TryPop()) {
        spinners_.fetch_sub(1, std::memory_order_relaxed);
        return item;
      }
      if (stopping_.load(std::memory_order_relaxed)) break;
      CpuRelax();
    }
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    uint32_t epoch = epoch_.load(std::memory_order_acquire);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    void* item = TryPop();
    if (item == nullptr && !stopping_.load(std::memory_order_seq_cst)) {
      epoch_.wait(epoch, std::memory_order_acquire);
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    if (item != nullptr) return item;
    if (stopping_.load(std::memory_order_acquire)) return nullptr;
  }
}

void SlotPool::WorkerLoop() {
  while (void* item = WaitForItem()) RunOne(item);
}

void SlotPool::RunOne(void* item) {
  try {
    task_(item);
  } catch (const std::exception& e) {
    ReleaseSlot();
    LOG_PANIC("kafka handler task failed: {}", e.what());
  } catch (...) {
    ReleaseSlot();
    LOG_PANIC("kafka handler task failed");
  }
  ReleaseSlot();
}

void SlotPool::ReleaseSlot() {
  // seq_cst pairs with WaitIdle's announcement: a waiter either sees the slot or is told.
  int before = free_slots_.fetch_add(1, std::memory_order_seq_cst);
  if (before == 0) free_slots_.notify_one();
  if (before + 1 == slots_ && idle_waiters_.load(std::memory_order_seq_cst) > 0) {
    std::lock_guard lock(idle_mu_);
    idle_cv_.notify_all();
  }
}

bool SlotPool::WaitIdle(std::chrono::milliseconds timeout) {
  idle_waiters_.fetch_add(1, std::memory_order_seq_cst);
  std::unique_lock lock(idle_mu_);
  bool idle = idle_cv_.wait_for(lock, timeout, [this] {
    return free_slots_.load(std::memory_order_seq_cst) == slots_;
  });
  lock.unlock();
  idle_waiters_.fetch_sub(1, std::memory_order_relaxed);
  return idle;
}

void SlotPool::WaitIdle() {
  while (!WaitIdle(std::chrono::hours(1))) {
  }
}

}  // namespace rampart::kafka
