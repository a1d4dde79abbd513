/*
 * Collects one frame part, either straight in the destination string or in mapped chunks. The
 * caller runs Start, then Next and Commit until Complete, then Finish. `dest` is held by pointer,
 * so it must outlive these calls.
 */
#include "rivet/protocol/tcp/frame_bytes.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace rampart::rivet {

void FrameBytes::Start(size_t want, std::string& dest) {
  Release();
  dest_ = &dest;
  want_ = want;
  got_ = 0;
  direct_ = want <= kFrameReadStep;
  if (direct_) dest.resize(want);
}

std::span<char> FrameBytes::Next() {
  if (direct_) return std::span<char>(dest_->data() + got_, want_ - got_);
  // A new chunk is mapped only once every earlier one is full.
  if (got_ == mapped_) {
    const size_t size = std::min(kFrameChunk, want_ - got_);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    chunks_.push_back({static_cast<char*>(p), size});
    mapped_ += size;
  }
  const Chunk& last = chunks_.back();
  // Bytes already filled in the last chunk: with one 1 MiB chunk and got_ at 10000, 1048576 -
  // (1048576 - 10000) = 10000.
  const size_t used = last.size - (mapped_ - got_);
  return std::span<char>(last.data + used, last.size - used);
}

void FrameBytes::Finish() {
  if (direct_) return;
  // A new string of exactly the part's size: reserving in the old one could
  // round up to twice its capacity.
  std::string out;
  out.reserve(want_);
  for (Chunk& c : chunks_) {
    out.append(c.data, c.size);
    ::munmap(c.data, c.size);
    // Keeps Release from unmapping this chunk a second time.
    c.data = nullptr;
  }
  chunks_.clear();
  mapped_ = 0;
  dest_->swap(out);
  direct_ = true;
}

void FrameBytes::Release() {
  for (const Chunk& c : chunks_) {
    if (c.data != nullptr) ::munmap(c.data, c.size);
  }
  chunks_.clear();
  mapped_ = 0;
  got_ = 0;
  want_ = 0;
  direct_ = true;
  dest_ = nullptr;
}

}  // namespace rampart::rivet
