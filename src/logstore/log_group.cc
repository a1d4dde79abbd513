#include "logstore/log_group.h"

#include <cstring>

namespace rampart::logstore::internal {

namespace {

inline std::size_t VarintSize(uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

inline char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// Record fields are short: copying them inline with two overlapping loads beats a call
// to memcpy per field. Reads and writes stay within [src, src+n) and [dst, dst+n).
inline void CopyShort(char* dst, const char* src, std::size_t n) {
  if (n > 16 && n <= 32) {
    struct Bytes16 {
      char b[16];
    } head, tail;
    std::memcpy(&head, src, 16);
    std::memcpy(&tail, src + n - 16, 16);
    std::memcpy(dst, &head, 16);
    std::memcpy(dst + n - 16, &tail, 16);
  } else if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, src, 8);
    std::memcpy(&tail, src + n - 8, 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

inline char* PutBytesField(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  CopyShort(p, s.data(), s.size());
  return p + s.size();
}

// A Content whose key and value together are shorter than this has one-byte lengths
// throughout (key, value and the Content itself): nearly every record field.
constexpr std::size_t kShortPair = 124;

inline std::size_t ContentSize(const Content& c) {
  const std::size_t k = c.key.size(), v = c.value.size();
  if (k + v < kShortPair) return k + v + 4;
  return 1 + VarintSize(k) + k + 1 + VarintSize(v) + v;
}

// One Content as Log field 2.
inline char* PutContent(char* p, const Content& c) {
  const std::size_t k = c.key.size(), v = c.value.size();
  if (k + v < kShortPair) {
    p[0] = 0x12;
    p[1] = static_cast<char>(k + v + 4);
    p[2] = 0x0a;
    p[3] = static_cast<char>(k);
    CopyShort(p + 4, c.key.data(), k);
    p += 4 + k;
    p[0] = 0x12;
    p[1] = static_cast<char>(v);
    CopyShort(p + 2, c.value.data(), v);
    return p + 2 + v;
  }
  *p++ = 0x12;
  p = PutVarint(p, ContentSize(c));
  p = PutBytesField(p, 0x0a, c.key);
  return PutBytesField(p, 0x12, c.value);
}

}  // namespace

LogLength MeasureLog(uint32_t time, std::span<const Content> contents) {
  LogLength length;
  length.body = 1 + VarintSize(time);
  for (const Content& c : contents) {
    const std::size_t pair = ContentSize(c);
    length.body += 1 + VarintSize(pair) + pair;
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
  p = PutVarint(p, time);
  for (const Content& c : contents) p = PutContent(p, c);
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
