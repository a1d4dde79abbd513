/*
 * Each typed read runs the same steps: Value fetches the node, the text is converted and checked,
 * and the caller's field is written only after the last check has passed. A rejected value goes to
 * Fail, which stores one message in status_, and from then on Value hands out undefined nodes, so
 * later reads return without touching their fields. Callers can therefore chain reads and look at
 * status() once at the end. Record applies the same scheme to a nested mapping through a second
 * reader with a longer prefix.
 */
#include "config/field_reader.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/json_escape.h"
#include "config/config.h"

namespace rampart::config {
namespace {

// yaml-cpp's conversion of a scalar, or nullopt where it refuses the text.
template <class T>
std::optional<T> Convert(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  try {
    return node.as<T>();
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// " from A to B", " of at least A", " of at most B", or nothing for the type's own range.
template <class T>
std::string Range(T min, T max) {
  // A bound equal to the type's own limit counts as not given: for int64_t, min 1 with the default
  // max yields " of at least 1".
  const bool low = min != std::numeric_limits<T>::min(), high = max != std::numeric_limits<T>::max();
  if (low && high) return " from " + std::to_string(min) + " to " + std::to_string(max);
  if (low) return " of at least " + std::to_string(min);
  if (high) return " of at most " + std::to_string(max);
  return "";
}

}  // namespace

// Contents of lists and records are left out of the message; a null node shows as an empty text.
std::string DescribeValue(const YAML::Node& node) {
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a record";
  std::string out;
  AppendJsonString(out, node.IsScalar() ? node.Scalar() : std::string());
  return out;
}

FieldReader::FieldReader(const YAML::Node& map, std::string prefix)
    : map_(map), prefix_(std::move(prefix)) {}

YAML::Node FieldReader::Value(const char* key) const {
  if (!status_.ok()) return YAML::Node(YAML::NodeType::Undefined);
  YAML::Node value = map_[key];
  // The order matters: yaml-cpp gives an invalid node for an absent key, and IsNull() throws on
  // one.
  if (!value || value.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  return value;
}

void FieldReader::Fail(const char* key, const std::string& what) {
  if (status_.ok()) status_ = Status::InvalidArgument(prefix_ + key + ": " + what);
}

void FieldReader::Take(const Status& status) {
  // The message is taken unchanged, without this reader's prefix, so it must already carry its
  // full path.
  if (status_.ok()) status_ = status;
}

void FieldReader::Text(const char* key, std::string& out) {
  const YAML::Node value = Value(key);
  if (!value) return;
  if (!value.IsScalar()) return Fail(key, "expected a text, got " + DescribeValue(value));
  out = value.Scalar();
}

void FieldReader::Int(const char* key, int64_t& out, int64_t min, int64_t max) {
  const YAML::Node value = Value(key);
  if (!value) return;
  std::optional<int64_t> n = Convert<int64_t>(value);
  // Both bounds are inclusive. With 1 to 65535, 0 fails as `expected an integer from 1 to 65535,
  // got "0"`.
  if (!n || *n < min || *n > max) {
    return Fail(key, "expected an integer" + Range(min, max) + ", got " + DescribeValue(value));
  }
  out = *n;
}

void FieldReader::Unsigned(const char* key, uint64_t& out, uint64_t min, uint64_t max) {
  const YAML::Node value = Value(key);
  if (!value) return;
  std::optional<uint64_t> n = Convert<uint64_t>(value);
  if (!n || *n < min || *n > max) {
    // An unsigned value's range is always said: it tells that a sign is refused.
    return Fail(key, "expected an integer from " + std::to_string(min) + " to " + std::to_string(max) +
                         ", got " + DescribeValue(value));
  }
  out = *n;
}

void FieldReader::Number(const char* key, double& out, double min) {
  const YAML::Node value = Value(key);
  if (!value) return;
  std::optional<double> n = Convert<double>(value);
  // Written as a negated >= so that NaN, which YAML can spell as .nan, is refused: `*n < min`
  // would be false for it and let it through.
  if (!n || !(*n >= min)) {
    return Fail(key, fmt::format("expected a number of at least {}, got {}", min, DescribeValue(value)));
  }
  out = *n;
}

void FieldReader::Bool(const char* key, bool& out) {
  const YAML::Node value = Value(key);
  if (!value) return;
  // yaml-cpp also takes yes/no and on/off here, not just the two words the error names.
  std::optional<bool> b = Convert<bool>(value);
  if (!b) return Fail(key, "expected true or false, got " + DescribeValue(value));
  out = *b;
}

void FieldReader::TextList(const char* key, std::vector<std::string>& out) {
  const YAML::Node value = Value(key);
  if (!value) return;
  if (!value.IsSequence()) return Fail(key, "expected a list, got " + DescribeValue(value));
  // Filled aside so that a bad item midway leaves `out` whole. On success the list replaces the
  // old contents rather than adding to them, and an empty list clears them.
  std::vector<std::string> items;
  for (size_t i = 0; i < value.size(); ++i) {
    const YAML::Node item = value[i];
    if (!item.IsScalar() && !item.IsNull()) {
      return Fail(key, "expected a list of texts, got " + DescribeValue(item) + " as item " +
                           std::to_string(i + 1));
    }
    items.push_back(item.as<std::string>());  // a null item reads as "null"
  }
  out = std::move(items);
}

void FieldReader::TextMap(const char* key, std::map<std::string, std::string>& out) {
  const YAML::Node value = Value(key);
  if (!value) return;
  if (!value.IsMap()) return Fail(key, "expected a record, got " + DescribeValue(value));
  std::map<std::string, std::string> entries;
  for (const auto& entry : value) {
    // Unlike a null value, a null key is refused.
    if (!entry.first.IsScalar())
      return Fail(key, "expected texts as keys, got " + DescribeValue(entry.first));
    const YAML::Node& v = entry.second;
    if (v.IsScalar() || v.IsNull()) {
      // If a key occurs twice, the later entry wins.
      entries[entry.first.Scalar()] = v.as<std::string>();  // a null value reads as "null"
    } else {
      return Fail(
          key, "expected a text for " + DescribeValue(entry.first) + ", got " + DescribeValue(v));
    }
  }
  out = std::move(entries);
}

void FieldReader::Duration(const char* key, std::chrono::milliseconds& out, bool positive) {
  const YAML::Node value = Value(key);
  if (!value) return;
  if (!value.IsScalar()) return Fail(key, "expected a duration, got " + DescribeValue(value));
  Result<std::chrono::milliseconds> d = ParseDuration(value.Scalar());
  if (!d.has_value()) return Fail(key, "invalid duration " + DescribeValue(value));
  // The count is in milliseconds, so the smallest duration that passes is 1 ms.
  if (positive && d->count() <= 0) return Fail(key, "must be above 0, got " + DescribeValue(value));
  out = *d;
}

bool FieldReader::Record(const char* key, const std::function<void(FieldReader&)>& read) {
  const YAML::Node value = Value(key);
  if (!value) return false;
  if (!value.IsMap()) {
    Fail(key, "expected a record, got " + DescribeValue(value));
    return false;
  }
  // Prefixes build up: "" and key "kafka" give "kafka.", so an error inside reads "kafka.topic:
  // ...". The inner reader refers to the local `value`, so `read` must not keep it past the call.
  FieldReader inner(value, prefix_ + key + ".");
  read(inner);
  if (!inner.status().ok()) status_ = inner.status();
  // True even when a read inside failed: it tells presence, not success, which only status()
  // shows.
  return true;
}

}  // namespace rampart::config
