// Test readers: a byte string served in chunks, ending with EOF or an error.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "rivet/io.h"

namespace rampart::rivet::testing {

class ChunkReader : public Reader {
 public:
  // Serves `data` at most `chunk` bytes per Read, then `end` (ErrEOF() by default).
  explicit ChunkReader(std::string data, size_t chunk = SIZE_MAX, Status end = ErrEOF())
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> p) override {
    if (pos_ == data_.size()) return end_;
    const size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    ++reads_;
    return n;
  }
  size_t pos() const { return pos_; }
  size_t reads() const { return reads_; }

 private:
  std::string data_;
  size_t chunk_;
  Status end_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace rampart::rivet::testing
