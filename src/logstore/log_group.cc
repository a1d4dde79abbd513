#include "logstore/log_group.h"

namespace rampart::logstore::internal {

void AppendLog(std::string& out, uint32_t time, std::string_view contents, const LogLength& length) {
  // Field 1 of the LogGroup with the Log's length, then the Log's time: at most 17 bytes.
  char head[1 + 10 + 1 + 5];
  char* p = head;
  *p++ = 0x0a;
  p = PutVarint(p, length.body);
  *p++ = 0x08;
  p = PutTime(p, time);
  out.append(head, static_cast<std::size_t>(p - head));
  out.append(contents);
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
