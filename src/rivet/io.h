// Byte-stream reading for rivet: the Reader interface that frames are read
// from, the end-of-stream errors, and ReadFull.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace rampart::rivet {

inline constexpr std::string_view kEOFText = "EOF";
inline constexpr std::string_view kUnexpectedEOFText = "unexpected EOF";
// Text contained in every Read/Write failure on a connection closed locally.
inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";

// The stream ended cleanly: no more bytes will come.
inline Status ErrEOF() { return Status::Unavailable(std::string(kEOFText)); }
// The stream (or an encoded value) ended inside something that needed more bytes.
inline Status ErrUnexpectedEOF() { return Status::DataLoss(std::string(kUnexpectedEOFText)); }
inline bool IsEOF(const Status& s) { return s.code() == StatusCode::kUnavailable && s.message() == kEOFText; }
inline bool IsClosedConnection(const Status& s) {
  return !s.ok() && s.message().find(kClosedConnectionText) != std::string::npos;
}

// A source of bytes. Read fills at most p.size() bytes and returns how many,
// at least 1 for a non-empty p, waiting until some arrive; ErrEOF() when the
// stream has ended and nothing is left; another Status on failure.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> p) = 0;
};

// Reads exactly p.size() bytes. Returns OK, ErrEOF() when the stream ended
// before the first byte, ErrUnexpectedEOF() when it ended after some but not
// all, or the stream's failure unchanged. `got` (if given) receives the count
// read before the outcome.
Status ReadFull(Reader& r, std::span<char> p, size_t* got = nullptr);

}  // namespace rampart::rivet
