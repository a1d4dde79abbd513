#include "rivet/io.h"

namespace rampart::rivet {

Status ReadFull(Reader& r, std::span<char> p, size_t* got) {
  size_t n = 0;
  Status st;
  while (n < p.size()) {
    Result<size_t> k = r.Read(p.subspan(n));
    if (!k.has_value()) {
      st = k.error();
      break;
    }
    if (*k == 0) {  // a Reader must make progress; stop rather than spin
      st = Status::Internal("reader returned no bytes");
      break;
    }
    n += *k;
  }
  if (got != nullptr) *got = n;
  if (!st.ok() && IsEOF(st) && n > 0) return ErrUnexpectedEOF();
  return st;
}

}  // namespace rampart::rivet
