#include "logstore/log_group.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rampart::logstore::internal {

namespace {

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
inline void CopyShort(char* dst, const char* src, std::size_t n) {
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

// A Content whose key and value together are shorter than this has one-byte lengths
// throughout (key, value and the Content itself): nearly every record field.
constexpr std::size_t kShortPair = 124;

inline std::size_t ContentSize(const Content& c) {
  const std::size_t k = c.key.size(), v = c.value.size();
  if (k + v < kShortPair) return k + v + 4;
  return 1 + VarintSize(k) + k + 1 + VarintSize(v) + v;
}

// One Content as Log field 2, when key and value together are shorter than kShortPair.
inline char* PutShortContent(char* p, const Content& c) {
  const uint32_t k = static_cast<uint32_t>(c.key.size()), v = static_cast<uint32_t>(c.value.size());
  // Field key and length of the Content, then of its key: 0x12, k+v+4, 0x0a, k.
  StoreLittle32(p, 0x000a0012u | (k + v + 4) << 8 | k << 24);
  CopyShort(p + 4, c.key.data(), k);
  p += 4 + k;
  StoreLittle16(p, static_cast<uint16_t>(0x12u | v << 8));  // 0x12, v
  CopyShort(p + 2, c.value.data(), v);
  return p + 2 + v;
}

// One Content as Log field 2, of any length.
inline char* PutContent(char* p, const Content& c) {
  if (c.key.size() + c.value.size() < kShortPair) return PutShortContent(p, c);
  *p++ = 0x12;
  p = PutVarint(p, ContentSize(c));
  p = PutBytesField(p, 0x0a, c.key);
  return PutBytesField(p, 0x12, c.value);
}

}  // namespace

LogLength MeasureLog(uint32_t time, std::span<const Content> contents) {
  std::size_t text = 0, longest = 0;
  for (const Content& c : contents) {
    const std::size_t pair = c.key.size() + c.value.size();
    text += pair;
    longest = std::max(longest, pair);
  }
  LogLength length;
  length.body = 1 + VarintSize(time);
  length.short_pairs = longest < kShortPair;
  if (length.short_pairs) {
    // Each Content: its field key and one-byte length, then key and value with theirs.
    length.body += text + 6 * contents.size();
  } else {
    for (const Content& c : contents) {
      const std::size_t pair = ContentSize(c);
      length.body += 1 + VarintSize(pair) + pair;
    }
  }
  length.total = 1 + VarintSize(length.body) + length.body;
  return length;
}

void AppendLog(std::string& out, uint32_t time, std::span<const Content> contents,
               const LogLength& length) {
  // The whole Log is written in one pass into space reserved for it.
  std::size_t start = out.size();
  out.resize(start + length.total);
  char* p = out.data() + start;
  *p++ = 0x0a;
  p = PutVarint(p, length.body);
  *p++ = 0x08;
  p = PutTime(p, time);
  // The common case, every Content short, without a length test per Content.
  if (length.short_pairs) {
    for (const Content& c : contents) p = PutShortContent(p, c);
  } else {
    for (const Content& c : contents) p = PutContent(p, c);
  }
}

void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source) {
  std::size_t start = out.size();
  out.resize(start + 2 + VarintSize(topic.size()) + topic.size() + VarintSize(source.size()) +
             source.size());
  char* p = out.data() + start;
  p = PutBytesField(p, 0x1a, topic);
  PutBytesField(p, 0x22, source);
}

}  // namespace rampart::logstore::internal
