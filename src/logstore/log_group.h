// The LogGroup wire form (protobuf) of PutLogs bodies, written by hand:
//   LogGroup { repeated Log Logs = 1; string Topic = 3; string Source = 4; }
//   Log      { uint32 Time = 1; repeated Content Contents = 2; }
//   Content  { string Key = 1; string Value = 2; }
// A batch is the concatenation of encoded Logs (each with its field-1 key and length), closed
// by the Topic and Source fields. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logstore/producer.h"

namespace rampart::logstore::internal {

// The sizes of one Log's encoding: measured once, then used to write it.
struct LogLength {
  std::size_t body = 0;   // the Log message itself
  std::size_t total = 0;  // with its LogGroup field key and length: the bytes appended
  bool short_pairs = false;  // every Content has one-byte lengths throughout
};
LogLength MeasureLog(uint32_t time, std::span<const Content> contents);

// Appends one Log (as LogGroup field 1) to `out`; `length` is MeasureLog's answer for
// the same time and contents.
void AppendLog(std::string& out, uint32_t time, std::span<const Content> contents,
               const LogLength& length);

// The same, measuring first; returns the bytes appended.
inline std::size_t AppendLog(std::string& out, uint32_t time, std::span<const Content> contents) {
  const LogLength length = MeasureLog(time, contents);
  AppendLog(out, time, contents, length);
  return length.total;
}

// Appends the Topic and Source fields that close a LogGroup.
void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source);

}  // namespace rampart::logstore::internal
