// DeferredFree: a bounded lock-free queue of pointers that handler threads hand back so
// that one thread releases them. librdkafka allocates messages on its broker thread;
// freeing them from many handler threads at once makes those threads queue on that
// allocator arena's lock, while one thread freeing them meets no contention. The queue
// moves pointers as they are.
//
// Thread-safe: TryPush and Drain from any threads (bounded multi-producer,
// multi-consumer ring).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace rampart::kafka {

class DeferredFree {
 public:
  explicit DeferredFree(std::size_t capacity_pow2 = 8192)
      : mask_(capacity_pow2 - 1), cells_(new Cell[capacity_pow2]) {
    for (std::size_t i = 0; i < capacity_pow2; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  // False when the queue is full; the caller then releases `p` itself.
  bool TryPush(void* p) {
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      std::size_t seq = c.seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.item = p;
          c.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Calls `release(p)` for every queued pointer; returns how many.
  template <class F>
  std::size_t Drain(F&& release) {
    std::size_t n = 0;
    while (void* p = TryPop()) {
      release(p);
      ++n;
    }
    return n;
  }

 private:
  struct Cell {
    std::atomic<std::size_t> seq;
    void* item;
  };

  void* TryPop() {
    std::size_t pos = head_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      std::size_t seq = c.seq.load(std::memory_order_acquire);
      auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          void* p = c.item;
          c.seq.store(pos + mask_ + 1, std::memory_order_release);
          return p;
        }
      } else if (dif < 0) {
        return nullptr;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
  }

  const std::size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace rampart::kafka
