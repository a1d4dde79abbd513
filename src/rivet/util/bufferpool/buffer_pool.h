// The buffer pool: growable byte buffers recycled across replies. Dispatch
// takes a Buffer, appends one whole frame (TcpProtocol::EncodeMessage), writes
// its contents with one Write and puts it back. Get and Put are thread-safe;
// a Buffer itself has no lock (one task uses it at a time).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace rampart::rivet {

class Buffer {
 public:
  // The contents; append to it directly.
  std::string& Bytes() { return bytes_; }
  const std::string& Bytes() const { return bytes_; }
  size_t Len() const { return bytes_.size() - read_pos_; }
  // The bytes from the read position to the end.
  std::string_view Unread() const { return std::string_view(bytes_).substr(read_pos_); }
  // Moves the read position forward by n (at most Len()).
  void Advance(size_t n) { read_pos_ += n < Len() ? n : Len(); }
  void Append(std::string_view b) { bytes_.append(b); }
  // Length 0 and read position 0; the storage is kept.
  void Reset() {
    bytes_.clear();
    read_pos_ = 0;
  }

 private:
  std::string bytes_;
  size_t read_pos_ = 0;
};

using BufferPtr = std::unique_ptr<Buffer>;

namespace bufferpool {

// An empty buffer: an idle one, or a new one when none is idle.
BufferPtr Get();
// Empties `b` (storage kept) and makes it idle; the caller must not use it
// afterwards. Buffers that grew very large are released instead of kept.
void Put(BufferPtr b);

}  // namespace bufferpool
}  // namespace rampart::rivet
