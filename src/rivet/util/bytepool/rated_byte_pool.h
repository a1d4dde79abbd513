// RatedBytePool: a bounded pool of byte arrays of one width. Get and Put are
// thread-safe and never wait (a bounded lock-free ring): Get makes a new
// zero-filled array when the pool is empty, Put drops an array that is too
// small or finds the pool full. Arrays come back out first in, first out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <memory>
#include <span>

namespace rampart::rivet {

// A byte array with a length and a capacity; the length can be set to any
// value up to the capacity without copying or clearing.
class ByteArray {
 public:
  ByteArray() = default;
  // Zero-filled, length `len`, capacity max(len, cap).
  explicit ByteArray(size_t len, size_t cap = 0)
      : cap_(cap > len ? cap : len), len_(len), data_(cap_ ? new uint8_t[cap_]() : nullptr) {}
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  // Requires n <= capacity().
  void SetLength(size_t n) { len_ = n <= cap_ ? n : cap_; }
  std::span<uint8_t> span() { return {data_.get(), len_}; }
  std::span<char> chars() { return {reinterpret_cast<char*>(data_.get()), len_}; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  size_t cap_ = 0;
  size_t len_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

class RatedBytePool {
 public:
  // Room for `max_size` idle arrays of width `width`.
  RatedBytePool(size_t max_size, size_t width);

  // The oldest idle array (length Width(), contents as its last user left
  // them), or a new zero-filled one.
  ByteArray Get();
  // Keeps `b` with length Width() unless its capacity is below Width() or the
  // pool is full; then `b` is dropped.
  void Put(ByteArray b);
  // Idle arrays at this moment (0 .. max_size).
  size_t Capacity() const;
  ~RatedBytePool() = default;
  RatedBytePool(const RatedBytePool&) = delete;
  RatedBytePool& operator=(const RatedBytePool&) = delete;
  size_t Width() const { return width_; }
  // `b` with length 0, same storage; the pool is not touched.
  static ByteArray Reset(ByteArray b) {
    b.SetLength(0);
    return b;
  }

 private:
  // One slot of the ring. `seq` says whose turn the slot is: equal to a
  // producer's position when free for it, position + 1 when holding the
  // array for the consumer at that position.
  struct Cell {
    std::atomic<size_t> seq{0};
    ByteArray value;
  };
  bool TryPush(ByteArray& b);
  bool TryPop(ByteArray& out);

  const size_t width_;
  const size_t size_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enqueue_{0};
  alignas(64) std::atomic<size_t> dequeue_{0};
};

}  // namespace rampart::rivet
