/*
 * Turns a Kafka payload into a LoginMsg, and its local time text into Unix seconds. DecodeLoginMsg
 * copies the bytes to a per-thread padded buffer and lets simdjson walk them forward; DecodeObject
 * passes each value to a typed reader or, under an unknown key, to Validate. Only after the whole
 * value is consumed can AtEnd tell whether text follows. ParseLoginTime is independent of this: it
 * checks layout and ranges, then LocalMinuteToUnix converts through a per-thread cache. Keeping
 * parser, buffer and cache per thread is what makes both entry points callable from many threads.
 */
#include "login/login_msg.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace rampart::login {
namespace {

namespace od = simdjson::ondemand;

// A decoded key needs a value here, a row in kKeys and a case in DecodeValue. Without the row,
// Lookup gives kUnknown and the value is checked but not kept.
enum class Key {
  kUnknown,
  kUserID,
  kAppID,
  kChannelID,
  kVersion,
  kDeviceCode,
  kActionTime,
  kEvent,
  kHallIP,
  kHallID,
  kHallPort,
  kIsMinGameLogin,
};

// The decoded keys, lower-case; input keys match them without regard to ASCII case.
constexpr std::pair<std::string_view, Key> kKeys[] = {
    {"userid", Key::kUserID},         {"appid", Key::kAppID},
    {"channelid", Key::kChannelID},   {"version", Key::kVersion},
    {"devicecode", Key::kDeviceCode}, {"actiontime", Key::kActionTime},
    {"event", Key::kEvent},           {"hallip", Key::kHallIP},
    {"hallid", Key::kHallID},         {"hallport", Key::kHallPort},
    {"ismingamelogin", Key::kIsMinGameLogin},
};

// Independent of the locale. Bytes outside A to Z, those of UTF-8 sequences included, pass through
// unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Key Lookup(std::string_view input) {
  for (const auto& [name, key] : kKeys) {
    // Given both ends, std::equal also compares lengths, so "useri" and "useridx" do not match
    // "userid". Only the input is lowered, which is why the names in kKeys must be lower-case.
    if (std::equal(input.begin(), input.end(), name.begin(), name.end(),
                   [](char a, char b) { return AsciiLower(a) == b; })) {
      return key;
    }
  }
  return Key::kUnknown;
}

Status DecodeError(std::string_view what, simdjson::error_code err) {
  return Status::InvalidArgument(
      fmt::format("decode login message: {}: {}", what, simdjson::error_message(err)));
}

// The value readers: each refuses a value of the wrong type or out of its field's range.
template <class T>
simdjson::error_code GetUnsigned(od::value& v, T& out) {
  uint64_t u = 0;
  if (auto err = v.get_uint64().get(u)) return err;
  // Compared before the cast, which would wrap: 65536 for the 16-bit hall_port would become 0. For
  // a 64-bit member get_uint64 has already refused anything larger.
  if (u > std::numeric_limits<T>::max()) return simdjson::NUMBER_OUT_OF_RANGE;
  out = static_cast<T>(u);
  return simdjson::SUCCESS;
}

simdjson::error_code GetString(od::value& v, std::string& out) {
  std::string_view s;
  if (auto err = v.get_string().get(s)) return err;
  // The view points into the parser's own buffer, which the next message overwrites, so the text
  // has to be copied.
  out.assign(s);
  return simdjson::SUCCESS;
}

// The member's type picks the template argument and with it the range, so changing a type in
// LoginMsg also changes which messages are refused.
simdjson::error_code DecodeValue(Key key, od::value& v, LoginMsg& msg) {
  switch (key) {
    case Key::kUserID: return GetUnsigned(v, msg.user_id);
    case Key::kAppID: return GetUnsigned(v, msg.app_id);
    case Key::kChannelID: return GetUnsigned(v, msg.channel_id);
    case Key::kVersion: return GetUnsigned(v, msg.version);
    case Key::kDeviceCode: return GetString(v, msg.device_code);
    case Key::kActionTime: return GetString(v, msg.time);
    case Key::kEvent: return v.get_int64().get(msg.event);
    case Key::kHallIP: return GetString(v, msg.hall_ip);
    case Key::kHallID: return GetUnsigned(v, msg.hall_id);
    case Key::kHallPort: return GetUnsigned(v, msg.hall_port);
    case Key::kIsMinGameLogin: return v.get_bool().get(msg.is_web_socket);
    case Key::kUnknown: break;
  }
  return simdjson::SUCCESS;
}

// On-demand parsing skips the values of unknown keys without checking them; walk them so
// that text which is not JSON is refused whatever key it hides under.
constexpr int kMaxDepth = 1024;

// Checks the form of a number and not its size, so 1e400 passes. "1." fails for want of a digit
// after the point.
bool IsJsonNumber(std::string_view t) {
  // The raw token can run on to the start of the next one, so whitespace after the number may be
  // part of it.
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) {
    t.remove_suffix(1);
  }
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading 0 is the whole integer part. For "01" the scan stops at index 1 of 2, and the final
  // comparison refuses it.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

simdjson::error_code Validate(od::value v, int depth) {
  // Bounds the recursion and so the stack. DecodeObject starts at depth 1, which makes 1025 the
  // first depth refused here.
  if (depth > kMaxDepth) return simdjson::DEPTH_ERROR;
  od::json_type type;
  // The type is judged from the first character alone, so scalars must still be read: "tru" counts
  // as a boolean until get_bool refuses it.
  if (auto err = v.type().get(type)) return err;
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (auto err = v.get_array().get(array)) return err;
      for (auto element : array) {
        od::value item;
        if (auto err = element.get(item)) return err;
        if (auto err = Validate(item, depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::object: {
      od::object object;
      if (auto err = v.get_object().get(object)) return err;
      for (auto field_result : object) {
        od::field field;
        if (auto err = std::move(field_result).get(field)) return err;
        std::string_view key;
        // Unescaping checks the key's escapes. It has to come before the value, as the parser only
        // moves forward.
        if (auto err = field.unescaped_key().get(key)) return err;
        if (auto err = Validate(field.value(), depth + 1)) return err;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::number:
      return IsJsonNumber(v.raw_json_token()) ? simdjson::SUCCESS : simdjson::NUMBER_ERROR;
    case od::json_type::string: {
      std::string_view text;
      return v.get_string().get(text);
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto err = v.is_null().get(is_null)) return err;
      // A token that merely begins with n can show up as an error or as a plain false, so both are
      // tested.
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::TAPE_ERROR;
}

// Kafka payloads carry no padding: each thread copies into its own padded buffer.
struct DecodeBuffers {
  // A parser serves one document at a time; starting the next one invalidates the values and views
  // of the last.
  od::parser parser;
  std::string padded;
};

// Nothing but whitespace may follow the top-level value.
bool AtEnd(od::document& doc) {
  // Holds only once the top-level value has been read to its end. In {"userid":1}{} a token is
  // left, so a location comes back instead of the error.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// Members are written as their keys arrive, so a repeated key overwrites: "hallid" 9 and then 10
// leaves 10. A later null leaves the earlier value standing.
Status DecodeObject(od::document& doc, LoginMsg& msg) {
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return DecodeError("object", err);
  for (auto field_result : obj) {
    od::field field;
    if (auto err = std::move(field_result).get(field)) return DecodeError("object", err);
    std::string_view name;
    if (auto err = field.unescaped_key().get(name)) return DecodeError("key", err);
    Key key = Lookup(name);
    od::value value = field.value();
    if (key == Key::kUnknown) {
      if (auto err = Validate(value, 1)) return DecodeError(name, err);
      continue;
    }
    // The typed read comes first: a value it refuses is left unread, and only then is
    // it asked whether it is a null, which leaves the member at zero.
    auto err = DecodeValue(key, value, msg);
    if (!err) continue;
    od::json_type type;
    // For anything but a null, the typed reader's own error is reported, under the key as the
    // message spelled it.
    if (value.type().get(type) || type != od::json_type::null) return DecodeError(name, err);
    bool is_null = false;
    if (auto null_err = value.is_null().get(is_null); null_err || !is_null) {
      return DecodeError(name, null_err ? null_err : simdjson::N_ATOM_ERROR);
    }
  }
  return Status::Ok();
}

}  // namespace

// Needed before a message is reused: the decoder does not touch members whose keys are absent or
// null, so they would keep the previous event's values.
void LoginMsg::Clear() {
  user_id = app_id = channel_id = 0;
  version = 0;
  device_code.clear();
  time.clear();
  event = 0;
  hall_ip.clear();
  hall_id = 0;
  hall_port = 0;
  is_web_socket = false;
}

Status DecodeLoginMsg(std::string_view json, LoginMsg& msg) {
  thread_local DecodeBuffers buffers;
  std::string& padded = buffers.padded;
  // The buffer only grows. simdjson may read past the text's end, up to SIMDJSON_PADDING bytes,
  // and that memory must exist.
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  }
  // Bytes of an earlier, longer message may remain behind the text; the length given to the view
  // keeps them out of the JSON.
  std::memcpy(padded.data(), json.data(), json.size());
  simdjson::padded_string_view input(padded.data(), json.size(), padded.size());

  od::document doc;
  if (auto err = buffers.parser.iterate(input).get(doc)) return DecodeError("document", err);
  od::json_type type;
  if (auto err = doc.type().get(type)) return DecodeError("document", err);
  if (type == od::json_type::null) {
    // A bare null decodes to the zero record, as the standard decoding rules have it.
    bool is_null = false;
    if (auto err = doc.is_null().get(is_null); err || !is_null) {
      return DecodeError("document", err ? err : simdjson::N_ATOM_ERROR);
    }
  } else {
    if (type != od::json_type::object) return DecodeError("document", simdjson::INCORRECT_TYPE);
    if (Status s = DecodeObject(doc, msg); !s.ok()) return s;
  }
  if (!AtEnd(doc)) return DecodeError("document", simdjson::TRAILING_CONTENT);
  return Status::Ok();
}

namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  // The position moves only on success. After a failure `out` may hold a partial number, so it
  // counts only with a true result.
  pos += n;
  return true;
}

bool Literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool IsDigit(std::string_view s, std::size_t pos) {
  return pos < s.size() && s[pos] >= '0' && s[pos] <= '9';
}

// The month must be 1 to 12, as it indexes the table; ParseLoginTime checks it first. 2000 and
// 2024 are leap years, 1900 is not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Unix time of the start of a local minute. mktime takes a process-wide lock and, with
// TZ unset, stats the zone file on every call, so each thread keeps a small
// direct-mapped cache of minutes: logins arrive roughly in time order, so nearly all of
// them hit. Zone offsets change only on whole minutes, so seconds within a minute add
// linearly.
int64_t LocalMinuteToUnix(int year, int month, int day, int hour, int minute) {
  struct Entry {
    // Computed keys are never negative, so an unused slot cannot match.
    int64_t key = std::numeric_limits<int64_t>::min();
    int64_t unix = 0;
  };
  constexpr std::size_t kEntries = 256;
  // The zone is not part of the key, so entries hold only while TZ stays the same for the thread.
  thread_local Entry cache[kEntries];
  // Each factor exceeds the largest value of the part added after it, so different minutes get
  // different keys. Within a day neighbours differ by one: 2020-11-28 15:29 gives 1210608929, slot
  // 33, and 15:30 goes to slot 34.
  const int64_t key =
      ((((static_cast<int64_t>(year) * 13 + month) * 32 + day) * 24 + hour) * 60) + minute;
  Entry& e = cache[static_cast<uint64_t>(key) % kEntries];
  if (e.key == key) return e.unix;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // Lets mktime work out daylight saving for the date; 0 would declare standard time and shift
  // summer logins by an hour.
  tm.tm_isdst = -1;
  e.unix = static_cast<int64_t>(std::mktime(&tm));
  e.key = key;
  return e.unix;
}

Status TimeError(std::string_view text, std::string_view why) {
  return Status::InvalidArgument(fmt::format("parse login time \"{}\": {}", text, why));
}

}  // namespace

Result<int64_t> ParseLoginTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  std::size_t pos = 0;
  // The chain stops at the first mismatch, and the numbers may be used only if all of it held. The
  // hour's width depends on its second character: in "5:29:54" that is a colon, so one digit is
  // read.
  bool ok = Digits(s, pos, 4, year) && Literal(s, pos, '-') && Digits(s, pos, 2, month) &&
            Literal(s, pos, '-') && Digits(s, pos, 2, day) && Literal(s, pos, ' ') &&
            Digits(s, pos, IsDigit(s, pos + 1) ? 2 : 1, hour) && Literal(s, pos, ':') &&
            Digits(s, pos, 2, minute) && Literal(s, pos, ':') && Digits(s, pos, 2, second);
  if (!ok) return TimeError(s, "not YYYY-MM-DD hh:mm:ss");
  // A point with no digit after it is not consumed and ends up as extra text below.
  if (pos + 1 < s.size() && s[pos] == '.' && IsDigit(s, pos + 1)) {
    ++pos;
    while (IsDigit(s, pos)) ++pos;
  }
  if (pos != s.size()) return TimeError(s, "extra text");
  if (month < 1 || month > 12) return TimeError(s, "month out of range");
  // Relies on the month check before it, because DaysIn indexes by month.
  if (day < 1 || day > DaysIn(year, month)) return TimeError(s, "day out of range");
  if (hour > 23) return TimeError(s, "hour out of range");
  if (minute > 59) return TimeError(s, "minute out of range");
  if (second > 59) return TimeError(s, "second out of range");
  // In UTC+8, 2020-11-28 15:29 gives 1606548540, and 54 seconds more make 1606548594.
  return LocalMinuteToUnix(year, month, day, hour, minute) + second;
}

}  // namespace rampart::login
