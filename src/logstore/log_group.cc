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

inline char* PutBytesField(char* p, char tag, std::string_view s) {
  *p++ = tag;
  p = PutVarint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

std::size_t AppendLog(std::string& out, uint32_t time, std::span<const Content> contents) {
  // Sizes first, so the whole Log is written in one pass into reserved space.
  std::size_t log_size = 1 + VarintSize(time);
  for (const Content& c : contents) {
    std::size_t pair = 1 + VarintSize(c.key.size()) + c.key.size() + 1 +
                       VarintSize(c.value.size()) + c.value.size();
    log_size += 1 + VarintSize(pair) + pair;
  }
  std::size_t total = 1 + VarintSize(log_size) + log_size;
  std::size_t start = out.size();
  out.resize(start + total);
  char* p = out.data() + start;
  *p++ = 0x0a;
  p = PutVarint(p, log_size);
  *p++ = 0x08;
  p = PutVarint(p, time);
  for (const Content& c : contents) {
    std::size_t pair = 1 + VarintSize(c.key.size()) + c.key.size() + 1 +
                       VarintSize(c.value.size()) + c.value.size();
    *p++ = 0x12;
    p = PutVarint(p, pair);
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
