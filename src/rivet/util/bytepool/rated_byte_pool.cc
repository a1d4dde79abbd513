#include "rivet/util/bytepool/rated_byte_pool.h"

namespace rampart::rivet {

RatedBytePool::RatedBytePool(size_t max_size, size_t width)
    : width_(width), size_(max_size), cells_(max_size ? new Cell[max_size] : nullptr) {
  for (size_t i = 0; i < size_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
}

// A bounded multi-producer multi-consumer ring (D. Vyukov's design): a slot
// is claimed by advancing a position with one CAS; nobody ever waits, a full
// or empty ring (or a slot another thread is still filling) just fails.
bool RatedBytePool::TryPush(ByteArray& b) {
  if (size_ == 0) return false;
  size_t pos = enqueue_.load(std::memory_order_relaxed);
  while (true) {
    Cell& c = cells_[pos % size_];
    const size_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - pos);
    if (dif == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        c.value = std::move(b);
        c.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // full
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
}

bool RatedBytePool::TryPop(ByteArray& out) {
  if (size_ == 0) return false;
  size_t pos = dequeue_.load(std::memory_order_relaxed);
  while (true) {
    Cell& c = cells_[pos % size_];
    const size_t seq = c.seq.load(std::memory_order_acquire);
    const auto dif = static_cast<std::ptrdiff_t>(seq - (pos + 1));
    if (dif == 0) {
      if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        out = std::move(c.value);
        c.seq.store(pos + size_, std::memory_order_release);
        return true;
      }
    } else if (dif < 0) {
      return false;  // empty
    } else {
      pos = dequeue_.load(std::memory_order_relaxed);
    }
  }
}

ByteArray RatedBytePool::Get() {
  ByteArray b;
  if (TryPop(b)) return b;
  return ByteArray(width_);
}

void RatedBytePool::Put(ByteArray b) {
  if (!b || b.capacity() < width_) return;
  b.SetLength(width_);
  TryPush(b);  // full: b is dropped
}

size_t RatedBytePool::Capacity() const {
  const size_t deq = dequeue_.load(std::memory_order_acquire);
  const size_t enq = enqueue_.load(std::memory_order_acquire);
  if (enq <= deq) return 0;
  return enq - deq < size_ ? enq - deq : size_;
}

}  // namespace rampart::rivet
