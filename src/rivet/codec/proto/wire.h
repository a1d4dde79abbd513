// Protobuf wire-format primitives shared by the hand-written messages
// (Header, pb::IPDisable, pb::ReplyIPDisable): varint sizes, backwards
// writing, and the decoding steps with their exact error values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "rivet/codec/proto/errors.h"
#include "rivet/io.h"

namespace rampart::rivet::internal {

inline size_t VarintSize(uint64_t v) { return (static_cast<size_t>(std::bit_width(v | 1)) + 6) / 7; }

// Size of a length-delimited field with a one-byte key.
inline size_t BytesFieldSize(size_t n) { return 1 + VarintSize(n) + n; }

// Writes `v` so that it ends just before `end`; returns its first byte.
inline char* PutVarintBackward(char* end, uint64_t v) {
  char* p = end - VarintSize(v);
  char* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *q = static_cast<char>(v);
  return p;
}

inline char* PutBytesBackward(char* end, std::string_view bytes) {
  end -= bytes.size();
  if (!bytes.empty()) std::memcpy(end, bytes.data(), bytes.size());
  return end;
}

// key, varint length, bytes — written backwards.
inline char* PutBytesFieldBackward(char* end, uint8_t key, std::string_view bytes) {
  end = PutBytesBackward(end, bytes);
  end = PutVarintBackward(end, bytes.size());
  *--end = static_cast<char>(key);
  return end;
}

inline char* PutVarintFieldBackward(char* end, uint8_t key, uint64_t v) {
  end = PutVarintBackward(end, v);
  *--end = static_cast<char>(key);
  return end;
}

// Outcome codes of the hot decoding steps (no Status on the good path).
enum WireCode : int { kWireOk = 0, kWireOverflow, kWireEOF, kWireInvalidLength };
// The error value for a non-zero code.
Status WireStatus(int code);

// Returns the Status for a failed hot step.
#define RIVET_WIRE_TRY(expr)                                                          \
  do {                                                                                \
    if (const int rivet_wire_code_ = (expr)) return ::rampart::rivet::internal::WireStatus(rivet_wire_code_); \
  } while (0)

// Reads a varint at data[p]: at most ten bytes (kWireOverflow before an
// eleventh), kWireEOF at the end of data; bits above the 64th are lost.
// Advances p.
[[nodiscard]] inline int ReadVarint(std::string_view data, size_t& p, uint64_t& out) {
  const size_t l = data.size();
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  if (p < l && d[p] < 0x80) [[likely]] {  // one-byte fast path
    out = d[p++];
    return kWireOk;
  }
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return kWireOverflow;
    if (p >= l) return kWireEOF;
    const uint8_t b = d[p++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return kWireOk;
}

// Reads a length varint at p and checks that the bytes it announces fit:
// negative (as int64) or overflowing p + length is kWireInvalidLength
// ("proto: negative length found during unmarshaling"), beyond the end
// kWireEOF. On success [p, end) are the bytes and p is left after the length.
[[nodiscard]] inline int ReadLength(std::string_view data, size_t& p, size_t& end) {
  uint64_t raw;
  if (const int c = ReadVarint(data, p, raw)) return c;
  const int64_t len = static_cast<int64_t>(raw);
  if (len < 0 || static_cast<uint64_t>(len) > static_cast<uint64_t>(INT64_MAX) - p) return kWireInvalidLength;
  if (static_cast<uint64_t>(len) > data.size() - p) return kWireEOF;
  end = p + static_cast<size_t>(len);
  return kWireOk;
}

// Reads one length-delimited text into `out`.
[[nodiscard]] inline int ReadText(std::string_view data, size_t& p, std::string& out) {
  const auto* d = reinterpret_cast<const uint8_t*>(data.data());
  if (p < data.size() && d[p] < 0x80 && d[p] < data.size() - p) [[likely]] {  // one-byte length that fits
    const size_t n = d[p];
    out.assign(data.data() + p + 1, n);
    p += 1 + n;
    return kWireOk;
  }
  size_t end;
  if (const int c = ReadLength(data, p, end)) return c;
  out.assign(data.data() + p, end - p);
  p = end;
  return kWireOk;
}

// Length in bytes, key included, of the one field whose key starts `data`
// (groups skipped to their matching end); may exceed data.size() for fixed
// and length-delimited fields (the caller checks). Errors as above plus
// "proto: illegal wireType %d" and "proto: unexpected end of group".
Result<int64_t> SkipField(std::string_view data);

// A field key: wire type (low three bits) and field number (key >> 3 as int32).
struct FieldKey {
  uint64_t key;
  int32_t number;
  int wire_type;
};
inline FieldKey SplitKey(uint64_t key) {
  return {key, static_cast<int32_t>(static_cast<uint32_t>(key >> 3)), static_cast<int>(key & 7)};
}

// Field-key checks every message makes before its fields: wire type 4 and
// non-positive field numbers. `message` names the message ("Header").
Status CheckFieldKey(std::string_view message, const FieldKey& k);
Status WrongWireType(int wire_type, std::string_view field);

// Skips the unknown field whose key starts at `start` (p is past the key),
// appends its bytes to `unknown` and moves p past it.
Status SkipUnknown(std::string_view data, size_t start, size_t& p, std::string& unknown);

// Appends `s` in double quotes for String(): printable ASCII as it is, quote
// and backslash escaped, every other byte as \xHH.
inline void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
}

}  // namespace rampart::rivet::internal
