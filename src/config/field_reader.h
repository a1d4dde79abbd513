// Reads the values of one YAML mapping into typed fields, with errors that name
// the key's full path and what it held: `worker_count: expected an integer, got "eight"`.
#pragma once

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace rampart::config {

// A key absent or null leaves its field as it is. The first error sticks: every
// later read is skipped and status() returns it. Not thread-safe; one per mapping.
class FieldReader {
 public:
  // `map` must be a mapping and outlive the reader; `prefix` is "" at the top of
  // the document, "kafka." inside the kafka record.
  FieldReader(const YAML::Node& map, std::string prefix);

  // Any scalar, as its literal text (`smtp_port: 2525` gives "2525").
  void Text(const char* key, std::string& out);
  // An integer from `min` to `max`, as yaml-cpp reads integers (signs, 0x…, 0o…).
  void Int(const char* key, int64_t& out, int64_t min = std::numeric_limits<int64_t>::min(),
           int64_t max = std::numeric_limits<int64_t>::max());
  void Unsigned(const char* key, uint64_t& out, uint64_t min = 0,
                uint64_t max = std::numeric_limits<uint64_t>::max());
  // A number (integer or decimal) of at least `min`.
  void Number(const char* key, double& out, double min);
  void Bool(const char* key, bool& out);
  // A sequence of scalars.
  void TextList(const char* key, std::vector<std::string>& out);
  // A mapping of scalars to scalars (free keys, such as mails).
  void TextMap(const char* key, std::map<std::string, std::string>& out);
  // A duration as ParseDuration reads it; with `positive`, 0 is refused too.
  void Duration(const char* key, std::chrono::milliseconds& out, bool positive = false);
  // A nested record: `read` gets a reader for it. Returns whether the record is
  // present (and not null); a value that is not a mapping is an error.
  bool Record(const char* key, const std::function<void(FieldReader&)>& read);

  const Status& status() const { return status_; }

  // For values of a shape of their own: the value at `key` when it is present,
  // not null, and no error came before; else an undefined node.
  YAML::Node Value(const char* key) const;
  // Records the error "<prefix><key>: <what>" unless one came before.
  void Fail(const char* key, const std::string& what);
  // Records the error of a reader of a nested value unless one came before.
  void Take(const Status& status);

 private:

  const YAML::Node& map_;
  const std::string prefix_;
  Status status_;
};

// How an error shows a value: a scalar quoted ("eight"), else "a list" or "a record".
std::string DescribeValue(const YAML::Node& node);

}  // namespace rampart::config
