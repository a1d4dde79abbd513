/*
 * Parses text with simdjson and copies the result into a JsonValue tree that owns all its data, so
 * a tree outlives both the parser and the input. ParseJson serves the functions here that take no
 * target as well as the header's templates, which then bind the tree to typed targets with the
 * help of EqualsIgnoreCase and TypeError. The logging variants pass a failed Status to
 * WriteDecodeLine. Calls share no state, since each parse builds its own parser.
 */
#include "logstore/json_decode.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

#include "logstore/errors.h"

namespace rampart::logstore {

const JsonValue* JsonValue::Find(std::string_view key) const {
  // For a value that is not an object get_if gives null, so the lookup ends in nullptr instead of
  // throwing. With duplicate keys the first in text order wins. The result points into this tree
  // and is valid only while the tree is unchanged.
  if (auto* obj = std::get_if<Object>(&v)) {
    for (const auto& [k, val] : *obj) {
      if (k == key) return &val;
    }
  }
  return nullptr;
}

std::string_view JsonValue::Kind() const {
  // The cases are positions in the variant's type list, so reordering that list means renumbering
  // them. Positions 2, 3 and 4 are int64_t, uint64_t and double.
  switch (v.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: case 3: case 4: return "number";
    case 5: return "string";
    case 6: return "array";
    default: return "object";
  }
}

namespace internal {

namespace {

// Recurses once per nesting level and copies every key and string, because an element is only a
// view into memory owned by the parser.
JsonValue Convert(simdjson::dom::element e) {
  JsonValue out;
  switch (e.type()) {
    case simdjson::dom::element_type::NULL_VALUE: out.v = nullptr; break;
    case simdjson::dom::element_type::BOOL: out.v = bool(e.get_bool()); break;
    case simdjson::dom::element_type::INT64: out.v = int64_t(e.get_int64()); break;
    // simdjson reports an integer as UINT64 only when it does not fit int64_t: 5 arrives as INT64,
    // 9223372036854775808 as UINT64.
    case simdjson::dom::element_type::UINT64: out.v = uint64_t(e.get_uint64()); break;
    case simdjson::dom::element_type::DOUBLE: out.v = double(e.get_double()); break;
    case simdjson::dom::element_type::STRING: out.v = std::string(std::string_view(e.get_string())); break;
    case simdjson::dom::element_type::ARRAY: {
      JsonValue::Array arr;
      for (simdjson::dom::element child : e.get_array()) arr.push_back(Convert(child));
      out.v = std::move(arr);
      break;
    }
    case simdjson::dom::element_type::OBJECT: {
      JsonValue::Object obj;
      for (auto field : e.get_object()) obj.emplace_back(std::string(field.key), Convert(field.value));
      out.v = std::move(obj);
      break;
    }
  }
  return out;
}

}  // namespace

Result<JsonValue> ParseJson(std::string_view text) {
  simdjson::dom::parser parser;
  // simdjson may read a little past the end of its input, so the text is copied into a buffer with
  // spare bytes.
  simdjson::padded_string padded(text);
  simdjson::dom::element root;
  auto error = parser.parse(padded).get(root);
  if (error) return Status::InvalidArgument(fmt::format("invalid JSON: {}", simdjson::error_message(error)));
  return Convert(root);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80
    // up; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string TypeError(const JsonValue& value, std::string_view type, std::string_view where) {
  if (where.empty()) return fmt::format("cannot decode a JSON {} into a value of type {}", value.Kind(), type);
  return fmt::format("cannot decode a JSON {} into field {} of type {}", value.Kind(), where, type);
}

void WriteDecodeLine(std::string_view text, const Status& error) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += fmt::format(kJsonDecodeErrorFmt, text, error.message());
  line += '\n';
  std::size_t done = 0;
  // write may accept only part of the line, so the loop continues from the first unsent byte. An
  // error or a zero return drops the rest, as there is nowhere left to report it.
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace internal

Result<JsonValue> JsonDecodeWithError(std::string_view text) { return internal::ParseJson(text); }

std::optional<JsonValue> JsonDecode(std::string_view text) {
  auto r = internal::ParseJson(text);
  if (!r.has_value()) {
    internal::WriteDecodeLine(text, r.error());
    return std::nullopt;
  }
  return std::move(r).value();
}

}  // namespace rampart::logstore
