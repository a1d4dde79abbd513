// The LogGroup wire form (protobuf) of PutLogs bodies, written by hand:
//   LogGroup { repeated Log Logs = 1; string Topic = 3; string Source = 4; }
//   Log      { uint32 Time = 1; repeated Content Contents = 2; }
//   Content  { string Key = 1; string Value = 2; }
// A batch is the concatenation of encoded Logs (each with its field-1 key and length), closed
// by the Topic and Source fields. A record's Contents are encoded first (RecordContents),
// then framed as a Log. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logstore/content_wire.h"
#include "logstore/record_contents.h"

namespace rampart::logstore::internal {

// The sizes of one Log's encoding.
struct LogLength {
  std::size_t body = 0;   // the Log message itself
  std::size_t total = 0;  // with its LogGroup field key and length: the bytes appended
};
inline LogLength MeasureLog(uint32_t time, std::size_t contents_size) {
  LogLength length;
  length.body = 1 + VarintSize(time) + contents_size;
  length.total = 1 + VarintSize(length.body) + length.body;
  return length;
}

// Writes one Log (as LogGroup field 1) of `time` and the encoded `contents` at `p`, which
// has room for `length.total` bytes (MeasureLog's answer for them); returns its end.
char* PutLog(char* p, uint32_t time, std::string_view contents, const LogLength& length);

// The same from a list of pairs, appended to `out`; returns the bytes appended.
inline std::size_t AppendLog(std::string& out, uint32_t time, std::span<const Content> contents) {
  const RecordContents encoded(contents);
  const LogLength length = MeasureLog(time, encoded.wire().size());
  const std::size_t start = out.size();
  out.resize(start + length.total);
  PutLog(out.data() + start, time, encoded.wire(), length);
  return length.total;
}

// Appends the Topic and Source fields that close a LogGroup.
void AppendGroupTail(std::string& out, std::string_view topic, std::string_view source);

// A LogGroup cut into its encoded Logs (each with its field key and length, as PutLog wrote
// it) and the fields after them (Topic, Source). Views into the group.
struct GroupParts {
  std::vector<std::string_view> logs;
  std::string_view tail;
};

// Cuts a LogGroup this producer wrote: the Logs first, then anything else. False when a Log's
// length runs past the end (the group is left partly cut in `out`).
bool SplitGroup(std::string_view group, GroupParts& out);

}  // namespace rampart::logstore::internal
