// RawBuffer: the encoded records of one open batch, in an anonymous mapping of its own.
//
// Batches are half a megabyte each and made and freed at a high rate while the memory
// budget is full. From the heap, such blocks stay resident once freed (glibc raises its
// mapping threshold to the size of every mapped block freed), so resident memory would
// grow well past the budget; a mapping of its own goes back to the system when the batch
// is sealed. Pages are touched only as bytes are written.
//
// Not thread-safe; move-only.
#pragma once

#include <cstddef>
#include <string_view>

namespace rampart::logstore {

class RawBuffer {
 public:
  RawBuffer() = default;
  // Reserves room for `capacity` bytes (rounded up to pages) without touching it.
  explicit RawBuffer(std::size_t capacity);
  ~RawBuffer();
  RawBuffer(RawBuffer&& other) noexcept;
  RawBuffer& operator=(RawBuffer&& other) noexcept;
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;

  // Makes the buffer `n` bytes longer and returns where those bytes go; past the capacity
  // the mapping grows (doubling) and may move, keeping what was written.
  char* Extend(std::size_t n);
  void Append(std::string_view bytes);
  // Forgets the bytes, keeping the mapping for the next batch.
  void Clear() { size_ = 0; }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void Release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rampart::logstore
