#include "logstore/log_group.h"

#include <cstring>

namespace rampart::logstore::internal {

char* PutLog(char* p, uint32_t time, std::string_view contents, const LogLength& length) {
  // Field 1 of the LogGroup with the Log's length, then the Log's time: at most 17 bytes.
  *p++ = 0x0a;
  p = PutVarint(p, length.body);
  *p++ = 0x08;
  p = PutVarint(p, time);
  std::memcpy(p, contents.data(), contents.size());
  return p + contents.size();
}

void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source) {
  std::size_t start = out.size();
  out.resize(start + 2 + VarintSize(topic.size()) + topic.size() + VarintSize(source.size()) +
             source.size());
  char* p = out.data() + start;
  p = PutBytesField(p, 0x1a, topic);
  PutBytesField(p, 0x22, source);
}

bool SplitGroup(std::string_view group, GroupParts& out) {
  out.logs.clear();
  std::size_t pos = 0;
  while (pos < group.size() && group[pos] == 0x0a) {
    std::size_t p = pos + 1;
    uint64_t length = 0;
    for (int shift = 0;; shift += 7) {
      if (p >= group.size() || shift > 63) return false;
      const auto byte = static_cast<unsigned char>(group[p++]);
      length |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    if (length > group.size() - p) return false;
    out.logs.push_back(group.substr(pos, p + length - pos));
    pos = p + length;
  }
  out.tail = group.substr(pos);
  return true;
}

}  // namespace rampart::logstore::internal
