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
  if (n >= 8 && n <= 16) {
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

inline std::size_t ContentSize(const Content& c) {
  return 1 + VarintSize(c.key.size()) + c.key.size() + 1 + VarintSize(c.value.size()) +
         c.value.size();
}

inline std::size_t LogBodySize(uint32_t time, std::span<const Content> contents) {
  std::size_t log_size = 1 + VarintSize(time);
  for (const Content& c : contents) {
    const std::size_t pair = ContentSize(c);
    log_size += 1 + VarintSize(pair) + pair;
  }
  return log_size;
}

}  // namespace

std::size_t LogSize(uint32_t time, std::span<const Content> contents) {
  const std::size_t log_size = LogBodySize(time, contents);
  return 1 + VarintSize(log_size) + log_size;
}

std::size_t AppendLog(std::string& out, uint32_t time, std::span<const Content> contents) {
  // Sizes first, so the whole Log is written in one pass into reserved space.
  const std::size_t log_size = LogBodySize(time, contents);
  const std::size_t total = 1 + VarintSize(log_size) + log_size;
  std::size_t start = out.size();
  out.resize(start + total);
  char* p = out.data() + start;
  *p++ = 0x0a;
  p = PutVarint(p, log_size);
  *p++ = 0x08;
  p = PutVarint(p, time);
  for (const Content& c : contents) {
    *p++ = 0x12;
    p = PutVarint(p, ContentSize(c));
    p = PutBytesField(p, 0x0a, c.key);
    p = PutBytesField(p, 0x12, c.value);
  }
  return total;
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
