// JSON decoding into plain C++ values with lenient rules:
// - object keys match field names without regard to case (an exact match wins);
// - unknown keys are ignored; null leaves the target as it is;
// - a value of the wrong type leaves its field unset, the rest of the text is still decoded and
//   the first such error is reported after the whole text;
// - text that is not well-formed JSON decodes nothing.
//
// Targets: bool, integers, double, std::string, std::vector<T>, std::map<std::string, T>,
// JsonValue (anything), and structs that describe their fields with a JsonFields
// specialisation:
//   template <> struct JsonFields<Point> {
//     static constexpr auto fields = std::make_tuple(JsonField("x", &Point::x), ...);
//   };
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace rampart::logstore {

// Any JSON value. Objects keep their members in text order.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v;

  // Spelled out: clang cannot derive it for a type that holds vectors of itself.
  JsonValue() noexcept {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  // The member named `key` of an object (exact name), or nullptr.
  const JsonValue* Find(std::string_view key) const;
  // The kind as a word: "null", "bool", "number", "string", "array", "object".
  std::string_view Kind() const;
};

template <class T>
struct JsonFields;  // specialise for structs

template <class S, class M>
struct JsonFieldDef {
  std::string_view name;
  M S::*member;
};
template <class S, class M>
constexpr JsonFieldDef<S, M> JsonField(std::string_view name, M S::*member) {
  return {name, member};
}

namespace internal {

// Parses well-formed JSON text into a tree; a syntax error gives kInvalidArgument.
Result<JsonValue> ParseJson(std::string_view text);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string TypeError(const JsonValue& value, std::string_view type, std::string_view where);
void WriteDecodeLine(std::string_view text, const Status& error);

template <class T>
concept JsonStruct = requires { JsonFields<T>::fields; };

// Decodes `value` into `target`; the first type error goes to `error` (kept if already set).
template <class T>
void Bind(const JsonValue& value, T& target, std::string& error, std::string_view where);

template <class T>
void BindContainer(const JsonValue& value, std::vector<T>& target, std::string& error,
                   std::string_view where);
template <class T>
void BindContainer(const JsonValue& value, std::map<std::string, T>& target, std::string& error,
                   std::string_view where);
template <class S, class M>
void BindField(const JsonValue::Object& obj, S& target, const JsonFieldDef<S, M>& field,
               std::string& error);

template <class T>
void SetError(std::string& error, const JsonValue& value, std::string_view type,
              std::string_view where) {
  if (error.empty()) error = TypeError(value, type, where);
}

template <class T>
void Bind(const JsonValue& value, T& target, std::string& error, std::string_view where) {
  if (value.is_null()) return;
  if constexpr (std::is_same_v<T, JsonValue>) {
    target = value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&value.v)) target = *b;
    else SetError<T>(error, value, "bool", where);
  } else if constexpr (std::is_integral_v<T>) {
    if (auto* i = std::get_if<int64_t>(&value.v)) {
      if (*i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          (*i < 0 || static_cast<uint64_t>(*i) <= std::numeric_limits<T>::max())) {
        target = static_cast<T>(*i);
        return;
      }
    } else if (auto* u = std::get_if<uint64_t>(&value.v)) {
      if (*u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        target = static_cast<T>(*u);
        return;
      }
    }
    SetError<T>(error, value, "integer", where);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (auto* d = std::get_if<double>(&value.v)) target = static_cast<T>(*d);
    else if (auto* i = std::get_if<int64_t>(&value.v)) target = static_cast<T>(*i);
    else if (auto* u = std::get_if<uint64_t>(&value.v)) target = static_cast<T>(*u);
    else SetError<T>(error, value, "number", where);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (auto* s = std::get_if<std::string>(&value.v)) target = *s;
    else SetError<T>(error, value, "string", where);
  } else if constexpr (JsonStruct<T>) {
    auto* obj = std::get_if<JsonValue::Object>(&value.v);
    if (obj == nullptr) {
      SetError<T>(error, value, "object", where);
      return;
    }
    std::apply([&](const auto&... f) { (BindField(*obj, target, f, error), ...); },
               JsonFields<T>::fields);
  } else {
    BindContainer(value, target, error, where);
  }
}

template <class T>
void BindContainer(const JsonValue& value, std::vector<T>& target, std::string& error,
                   std::string_view where) {
  auto* arr = std::get_if<JsonValue::Array>(&value.v);
  if (arr == nullptr) {
    SetError<T>(error, value, "array", where);
    return;
  }
  target.clear();
  target.resize(arr->size());
  for (std::size_t i = 0; i < arr->size(); ++i) Bind((*arr)[i], target[i], error, where);
}

template <class T>
void BindContainer(const JsonValue& value, std::map<std::string, T>& target, std::string& error,
                   std::string_view where) {
  auto* obj = std::get_if<JsonValue::Object>(&value.v);
  if (obj == nullptr) {
    SetError<T>(error, value, "object", where);
    return;
  }
  for (const auto& [k, v] : *obj) Bind(v, target[k], error, where);
}

template <class S, class M>
void BindField(const JsonValue::Object& obj, S& target, const JsonFieldDef<S, M>& field,
               std::string& error) {
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : obj) {
    if (k == field.name) {
      found = &v;
      break;
    }
  }
  if (found == nullptr) {
    for (const auto& [k, v] : obj) {
      if (EqualsIgnoreCase(k, field.name)) {
        found = &v;
        break;
      }
    }
  }
  if (found != nullptr) Bind(*found, target.*(field.member), error, field.name);
}

}  // namespace internal

// Decodes `text` into `target`. On a syntax error nothing is decoded; on a type error the rest
// is decoded. Returns the first error (kInvalidArgument) or OK. Logs nothing.
template <class T>
Status JsonDecodeWithError(std::string_view text, T& target) {
  ASSIGN_OR_RETURN(JsonValue tree, internal::ParseJson(text));
  std::string error;
  internal::Bind(tree, target, error, "");
  if (!error.empty()) return Status::InvalidArgument(error);
  return Status::Ok();
}

// Without a target: the text as a JSON tree (a map from text to any value for an object).
Result<JsonValue> JsonDecodeWithError(std::string_view text);

// As JsonDecodeWithError, but a failure is written as one line on standard error,
// "YYYY/MM/DD hh:mm:ss Json Decode[<text>] Error:<error text>", and not returned.
template <class T>
void JsonDecode(std::string_view text, T& target) {
  Status s = JsonDecodeWithError(text, target);
  if (!s.ok()) internal::WriteDecodeLine(text, s);
}
std::optional<JsonValue> JsonDecode(std::string_view text);

}  // namespace rampart::logstore
