// LoginMsg: one player login event as the login services publish it to Kafka (a JSON
// object), its decoder, and the parser of its local date-time text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace rampart::login {

// The decoded event. JSON keys in comments; they match without regard to ASCII case.
struct LoginMsg {
  uint32_t user_id = 0;     // "userid"; 0 marks an invalid message
  uint32_t app_id = 0;      // "appid"
  uint32_t channel_id = 0;  // "channelid"
  uint64_t version = 0;     // "version"
  std::string device_code;  // "devicecode"
  std::string time;         // "actiontime": local "YYYY-MM-DD hh:mm:ss"
  int64_t event = 0;        // "event": flags; bit 5 (32) selects recorded events
  std::string hall_ip;      // "hallip": the lobby server's address
  uint32_t hall_id = 0;     // "hallid"
  uint16_t hall_port = 0;   // "hallport"
  bool is_web_socket = false;  // "ismingamelogin"

  // Back to zero, keeping the strings' capacity.
  void Clear();
};

// Decodes the JSON object `json` into `msg`, which must be zero. Keys not listed above
// are ignored; absent keys and null values leave members at zero. Errors
// (InvalidArgument, `msg` then partly filled): not JSON, not an object, a value of the
// wrong type or out of the member's range, text after the object. Thread-safe.
Status DecodeLoginMsg(std::string_view json, LoginMsg& msg);

// Parses "YYYY-MM-DD hh:mm:ss" as a date and time of the host's local time zone and
// gives Unix seconds. The hour may have one digit; a fractional second (".250") is
// accepted and ignored; anything else before or after, and values out of range
// (month 13, 31 April, hour 24), are InvalidArgument. Thread-safe.
Result<int64_t> ParseLoginTime(std::string_view text);

}  // namespace rampart::login
