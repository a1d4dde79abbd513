// Byte writers of the protobuf wire form that records are sent in: varints, length-prefixed
// fields and Content messages. Each writes at `p` and returns the end of what it wrote; the
// caller has made room (ContentBound for a Content). Pure functions, thread-safe.
#pragma once

#include <bit>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace rampart::logstore::internal {

inline std::size_t VarintSize(uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// A length-prefixed field: its one-byte field key `tag`, the length, the bytes.
inline char* PutBytesField(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The most bytes a Content writes beyond its key and value: the field keys and three
// varint lengths.
inline constexpr std::size_t kContentOverhead = 3 + 3 * 10;

// The most digits of a uint64_t.
inline constexpr std::size_t kMaxDecimalDigits = 20;

// The most bytes PutContent writes for a key and a value of these sizes (and
// PutDecimalContent, given kMaxDecimalDigits as the value's size).
inline constexpr std::size_t ContentBound(std::size_t key_size, std::size_t value_size) {
  return key_size + value_size + kContentOverhead;
}

// One Content as Log field 2: { string Key = 1; string Value = 2; } with its length.
inline char* PutContent(char* p, std::string_view key, std::string_view value) {
  const std::size_t k = key.size(), v = value.size();
  *p++ = 0x12;
  p = PutVarint(p, 1 + VarintSize(k) + k + 1 + VarintSize(v) + v);
  p = PutBytesField(p, 0x0a, key);
  return PutBytesField(p, 0x12, value);
}

// One Content whose value is the decimal text of `value` (no sign, no padding). Writes at
// most ContentBound(key.size(), kMaxDecimalDigits) bytes at p.
template <std::unsigned_integral U>
inline char* PutDecimalContent(char* p, std::string_view key, U value) {
  char text[kMaxDecimalDigits];
  const char* end = std::to_chars(text, text + sizeof(text), value).ptr;
  return PutContent(p, key, std::string_view(text, static_cast<std::size_t>(end - text)));
}

}  // namespace rampart::logstore::internal
