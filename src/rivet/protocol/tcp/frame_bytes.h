// FrameBytes: the header or body bytes of one frame while they arrive.
//
// A frame's length field is only a claim, so storage grows with the bytes
// that really arrive: a part of at most kFrameReadStep bytes is read straight
// into its destination string, sized once; a larger part is read into chunks
// of kFrameChunk bytes mapped one after another as the bytes come, and copied
// into the destination only when it is complete. Chunks are anonymous
// mappings, unmapped as soon as they are copied, so the finished part costs
// its own size plus one chunk and nothing more: no doubling by a growing
// string, no freed heap memory left resident.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace rampart::rivet {

inline constexpr size_t kFrameReadStep = 64 * 1024;
inline constexpr size_t kFrameChunk = 1024 * 1024;

class FrameBytes {
 public:
  FrameBytes() = default;
  ~FrameBytes() { Release(); }
  FrameBytes(const FrameBytes&) = delete;
  FrameBytes& operator=(const FrameBytes&) = delete;

  // Expects `want` bytes, to end up in `dest` (whose content is replaced).
  void Start(size_t want, std::string& dest);
  // Where the next bytes go: at most what is still missing, never empty while
  // bytes are missing. Throws std::bad_alloc when no chunk can be mapped.
  std::span<char> Next();
  // `n` bytes were written at the start of the last Next() span.
  void Commit(size_t n) { got_ += n; }
  bool Complete() const { return got_ == want_; }
  // Moves the complete part into `dest`, which then holds exactly `want`
  // bytes. No-op for a part read straight into it.
  void Finish();
  // Drops whatever arrived.
  void Release();

 private:
  struct Chunk {
    char* data;
    size_t size;
  };
  std::string* dest_ = nullptr;
  size_t want_ = 0;
  size_t got_ = 0;
  size_t mapped_ = 0;  // bytes of chunks_
  bool direct_ = true;
  std::vector<Chunk> chunks_;
};

}  // namespace rampart::rivet
