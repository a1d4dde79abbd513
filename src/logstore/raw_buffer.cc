/*
 * Keeps a batch's bytes in a private anonymous mapping that grows on demand. A null data_ goes
 * with zero capacity_; otherwise capacity_ is the exact mapped length, which munmap and mremap
 * rely on. Growth may move the mapping, so pointers from earlier Extend calls do not outlast the
 * next one.
 */
#include "logstore/raw_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace rampart::logstore {
namespace {

// At least one page, since mmap rejects length 0: with 4096-byte pages, 0 gives 4096 and 4097
// gives 8192.
std::size_t RoundToPages(std::size_t n) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (std::max<std::size_t>(n, 1) + page - 1) / page * page;
}

char* Map(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

}  // namespace

RawBuffer::RawBuffer(std::size_t capacity)
    : data_(Map(RoundToPages(capacity))), capacity_(RoundToPages(capacity)) {}

RawBuffer::~RawBuffer() { Release(); }

RawBuffer::RawBuffer(RawBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

RawBuffer& RawBuffer::operator=(RawBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void RawBuffer::Release() {
  if (data_ != nullptr) munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

char* RawBuffer::Extend(std::size_t n) {
  if (size_ + n > capacity_) {
    const std::size_t grown = RoundToPages(std::max(size_ + n, 2 * capacity_));
    if (data_ == nullptr) {
      data_ = Map(grown);
    } else {
      // On failure the old mapping, data_ and capacity_ are all unchanged, as they are assigned
      // only after success.
      void* p = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
    }
    capacity_ = grown;
  }
  char* at = data_ + size_;
  size_ += n;
  return at;
}

void RawBuffer::Append(std::string_view bytes) {
  // Extend(0) on an unmapped buffer would hand memcpy a null pointer.
  if (bytes.empty()) return;
  std::memcpy(Extend(bytes.size()), bytes.data(), bytes.size());
}

}  // namespace rampart::logstore
