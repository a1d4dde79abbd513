#include "logstore/record_contents.h"

namespace rampart::logstore {
namespace {

// Reads a varint at `p` (before `end`); false when it runs past `end` or past 64 bits.
bool ReadVarint(const char*& p, const char* end, uint64_t& v) {
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Reads a length-prefixed field with tag `tag` at `p`.
bool ReadBytesField(const char*& p, const char* end, char tag, std::string_view& out) {
  uint64_t n;
  if (p == end || *p++ != tag || !ReadVarint(p, end, n) || n > static_cast<uint64_t>(end - p)) {
    return false;
  }
  out = std::string_view(p, n);
  p += n;
  return true;
}

}  // namespace

std::vector<Content> RecordContents::Pairs() const {
  // Only Add() wrote the buffer; the checks only keep a fault from reading past it.
  std::vector<Content> pairs;
  const char* p = data_.data();
  const char* end = p + data_.size();
  std::string_view content;
  while (p < end && ReadBytesField(p, end, 0x12, content)) {
    const char* q = content.data();
    const char* content_end = q + content.size();
    Content c;
    if (!ReadBytesField(q, content_end, 0x0a, c.key) || !ReadBytesField(q, content_end, 0x12, c.value)) {
      break;
    }
    pairs.push_back(c);
  }
  return pairs;
}

}  // namespace rampart::logstore
