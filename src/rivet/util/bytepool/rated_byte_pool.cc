#include "rivet/util/bytepool/rated_byte_pool.h"

namespace rampart::rivet {

RatedBytePool::RatedBytePool(size_t max_size, size_t width) : width_(width), ring_(max_size) {}

ByteArray RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (count_ > 0) {
      ByteArray b = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
      return b;
    }
  }
  return ByteArray(width_);
}

void RatedBytePool::Put(ByteArray b) {
  if (b.capacity() < width_ || !b) return;
  b.SetLength(width_);
  std::lock_guard lock(mu_);
  if (count_ == ring_.size()) return;  // full: b is dropped (after the unlock)
  ring_[(head_ + count_) % ring_.size()] = std::move(b);
  ++count_;
}

size_t RatedBytePool::Capacity() const {
  std::lock_guard lock(mu_);
  return count_;
}

}  // namespace rampart::rivet
