// A Redis reply as a value, and a command's arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rampart::redis {

// A reply as a value: nil, a string (bulk or status), an integer or an array.
// An error reply is a failed Result instead.
struct Reply {
  enum class Type { kNil, kString, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::kNil; }
};

// A command's arguments, sent as binary-safe argv (never parsed from text).
using Command = std::vector<std::string>;
// The same over arguments owned elsewhere (they must outlive the call).
using CommandView = std::vector<std::string_view>;

// One HMSET's fields: field name -> value.
using HashFields = std::vector<std::pair<std::string, std::string>>;

}  // namespace rampart::redis
