// Byte writers of the protobuf wire form that records are sent in: varints, length-prefixed
// fields and Content messages. Each writes at `p` and returns the end of what it wrote; the
// caller has made room. Inline, so that a constant key or length at the call site folds
// into the code. Pure functions, thread-safe.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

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

// The Log time: a current Unix time takes five bytes, written without a loop.
inline char* PutTime(char* p, uint32_t v) {
  if (v < (uint32_t{1} << 28)) return PutVarint(p, v);
  p[0] = static_cast<char>(v | 0x80);
  p[1] = static_cast<char>((v >> 7) | 0x80);
  p[2] = static_cast<char>((v >> 14) | 0x80);
  p[3] = static_cast<char>((v >> 21) | 0x80);
  p[4] = static_cast<char>(v >> 28);
  return p + 5;
}

// Record fields are short: copying them inline with two overlapping moves beats a call to
// memcpy per field. Reads and writes stay within [src, src+n) and [dst, dst+n).
[[gnu::always_inline]] inline void CopyShort(char* dst, const char* src, std::size_t n) {
  if (n >= 8) {
    if (n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
    } else if (n <= 32) {
      struct Bytes16 {
        char b[16];
      } head, tail;
      std::memcpy(&head, src, 16);
      std::memcpy(&tail, src + n - 16, 16);
      std::memcpy(dst, &head, 16);
      std::memcpy(dst + n - 16, &tail, 16);
    } else {
      std::memcpy(dst, src, n);
    }
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n > 0) {
    // 1 to 3 bytes: first, middle and last cover them all.
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

inline char* PutBytesField(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  CopyShort(p, s.data(), s.size());
  return p + s.size();
}

// Stores of a few header bytes at once, lowest byte first.
inline void StoreLittle32(char* p, uint32_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void StoreLittle16(char* p, uint16_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}

// The number of decimal digits of `v` (1 for 0).
inline std::size_t DecimalDigits(uint64_t v) {
  static constexpr uint64_t kPow10[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000,
                                        100000000000000000,
                                        1000000000000000000,
                                        10000000000000000000u};
  // v | 1 has as many digits as v (no power of ten above 1 is odd) and is never 0.
  const uint64_t w = v | 1;
  // 1233 / 4096 is just above log10(2): t is the digit count less one, or one less still.
  const auto t = static_cast<std::size_t>(std::bit_width(w) * 1233) >> 12;
  return t + (w >= kPow10[t] ? 1 : 0);
}

// The same for a 32-bit value, in fewer dependent steps: for each bit width, one table
// entry whose upper half is the digit count of the width's least value and whose lower
// half carries into it exactly when `v` reaches the next power of ten.
inline std::size_t DecimalDigits(uint32_t v) {
  static constexpr auto kTable = [] {
    std::array<uint64_t, 32> table{};
    for (int width = 0; width < 32; ++width) {
      const uint64_t least = uint64_t{1} << width, most = (least << 1) - 1;
      uint64_t digits = 1, pow10 = 10;
      while (pow10 <= least) {
        ++digits;
        pow10 *= 10;
      }
      table[width] = digits << 32;
      if (pow10 <= most) table[width] += (uint64_t{1} << 32) - pow10;
    }
    return table;
  }();
  return static_cast<std::size_t>((v + kTable[std::bit_width(v | 1) - 1]) >> 32);
}

// Writes the `digits` decimal digits of `v` (DecimalDigits(v)) at p, two at a time from
// the last. Inline and told the length, it costs the login record about 250 instructions
// less than std::to_chars does for its six numbers. A 32-bit value divides in 32 bits.
template <std::unsigned_integral U>
inline void PutDecimal(char* p, U v, std::size_t digits) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* q = p + digits;
  while (v >= 100) {
    q -= 2;
    std::memcpy(q, kPairs + (v % 100) * 2, 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(q - 2, kPairs + v * 2, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
}

// A Content whose key and value together are shorter than this has one-byte lengths
// throughout (key, value and the Content itself): nearly every record field.
inline constexpr std::size_t kShortPair = 124;

// The head of a short Content and its key: everything before a value of `value_size`
// bytes (key and value together shorter than kShortPair). Returns where the value goes.
[[gnu::always_inline]] inline char* PutShortHead(char* p, std::string_view key, std::size_t value_size) {
  const auto k = static_cast<uint32_t>(key.size()), v = static_cast<uint32_t>(value_size);
  // Field key and length of the Content, then of its key: 0x12, k+v+4, 0x0a, k.
  StoreLittle32(p, 0x000a0012u | (k + v + 4) << 8 | k << 24);
  CopyShort(p + 4, key.data(), k);
  p += 4 + k;
  StoreLittle16(p, static_cast<uint16_t>(0x12u | v << 8));  // 0x12, v
  return p + 2;
}

// One Content as Log field 2, when key and value together are shorter than kShortPair.
[[gnu::always_inline]] inline char* PutShortContent(char* p, std::string_view key, std::string_view value) {
  p = PutShortHead(p, key, value.size());
  CopyShort(p, value.data(), value.size());
  return p + value.size();
}

// One Content as Log field 2, of any length; writes at most kContentOverhead bytes
// beyond the key and the value.
inline constexpr std::size_t kContentOverhead = 3 + 3 * 10;
// The long form, out of line: rare, and not worth its code at every call site.
[[gnu::noinline]] inline char* PutLongContent(char* p, std::string_view key, std::string_view value) {
  const std::size_t k = key.size(), v = value.size();
  *p++ = 0x12;
  p = PutVarint(p, 1 + VarintSize(k) + k + 1 + VarintSize(v) + v);  // the Content's bytes
  p = PutBytesField(p, 0x0a, key);
  return PutBytesField(p, 0x12, value);
}
[[gnu::always_inline]] inline char* PutContent(char* p, std::string_view key, std::string_view value) {
  if (key.size() + value.size() < kShortPair) [[likely]] {
    return PutShortContent(p, key, value);
  }
  return PutLongContent(p, key, value);
}

// The most digits of a uint64_t.
inline constexpr std::size_t kMaxDecimalDigits = 20;

// The most bytes PutContent writes for a key and a value of these sizes (and
// PutDecimalContent, given kMaxDecimalDigits as the value's size).
inline constexpr std::size_t ContentBound(std::size_t key_size, std::size_t value_size) {
  return key_size + value_size + kContentOverhead;
}

// One Content whose value is the decimal text of `v` (no sign, no padding), written in
// place; values that fit in 32 bits take the 32-bit digit count and division. Writes at
// most ContentBound(key.size(), kMaxDecimalDigits) bytes at p.
template <std::unsigned_integral U>
[[gnu::always_inline]] inline char* PutDecimalContent(char* p, std::string_view key, U value) {
  if constexpr (sizeof(U) > 4) {
    if (value <= UINT32_MAX) return PutDecimalContent(p, key, static_cast<uint32_t>(value));
  }
  using Word = std::conditional_t<sizeof(U) <= 4, uint32_t, uint64_t>;
  const Word v = value;
  const std::size_t digits = DecimalDigits(v);
  if (key.size() + digits < kShortPair) [[likely]] {
    p = PutShortHead(p, key, digits);
    PutDecimal(p, v, digits);
    return p + digits;
  }
  char text[kMaxDecimalDigits];
  PutDecimal(text, v, digits);
  return PutLongContent(p, key, std::string_view(text, digits));
}

}  // namespace rampart::logstore::internal
