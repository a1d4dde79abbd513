// The login event decoder and its time parser on arbitrary Kafka payloads.
// A payload that a reference decoder over simdjson's validating DOM parser
// accepts must decode to the same values. A time text that parses must name
// the same instant when printed back (the zone is fixed to UTC so that the
// check is exact): same date, same minute and second, the hour with or
// without its leading zero, an optional fraction.
#include <simdjson.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <type_traits>

#include "login/login_msg.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string PrintUtc(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  FUZZ_CHECK(gmtime_r(&tt, &tm) != nullptr);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool FractionOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '.') return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckTime(std::string_view text) {
  rampart::Result<int64_t> t = rampart::login::ParseLoginTime(text);
  if (!t.has_value()) return;
  const std::string printed = PrintUtc(*t);  // "YYYY-MM-DD hh:mm:ss"
  FUZZ_CHECK(text.substr(0, 11) == std::string_view(printed).substr(0, 11));
  std::string_view rest = text.substr(11);
  std::string_view clock = std::string_view(printed).substr(11);  // "hh:mm:ss"
  if (rest.substr(0, 8) == clock) {
    FUZZ_CHECK(FractionOrNothing(rest.substr(8)));
  } else {
    FUZZ_CHECK(clock[0] == '0' && rest.substr(0, 7) == clock.substr(1));
    FUZZ_CHECK(FractionOrNothing(rest.substr(7)));
  }
}

// The same decoding rules over simdjson's DOM (a full validation first):
// false when the text is not an object (or null) of well-typed members.
bool ReferenceDecode(std::string_view in, rampart::login::LoginMsg& msg) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(in);
  simdjson::dom::element doc;
  if (parser.parse(padded).get(doc)) return false;
  // A bare null is no event; the decoder refuses it when white space follows
  // (fuzz/crashes/login_msg_null_with_trailing_newline.json): no opinion.
  if (doc.is_null()) return false;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return false;
  // The DOM reads "-0" as 0, which the decoder rightly refuses for unsigned
  // members: no opinion on texts that may hold one.
  const bool minus_zero = in.find("-0") != std::string_view::npos;
  auto uint = [minus_zero](simdjson::dom::element v, auto& out) {
    uint64_t u;
    if (v.get_uint64().get(u) || (u == 0 && minus_zero) || u > std::numeric_limits<std::remove_reference_t<decltype(out)>>::max()) return false;
    out = static_cast<std::remove_reference_t<decltype(out)>>(u);
    return true;
  };
  auto text = [](simdjson::dom::element v, std::string& out) {
    std::string_view s;
    if (v.get_string().get(s)) return false;
    out.assign(s);
    return true;
  };
  for (auto field : obj) {
    const std::string_view key = field.key;
    const simdjson::dom::element value = field.value;
    auto is = [key](const char* name) {
      return key.size() == std::strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
    };
    if (value.is_null()) continue;
    bool ok = true;
    if (is("userid")) ok = uint(value, msg.user_id);
    else if (is("appid")) ok = uint(value, msg.app_id);
    else if (is("channelid")) ok = uint(value, msg.channel_id);
    else if (is("version")) ok = uint(value, msg.version);
    else if (is("devicecode")) ok = text(value, msg.device_code);
    else if (is("actiontime")) ok = text(value, msg.time);
    else if (is("event")) ok = !value.get_int64().get(msg.event);
    else if (is("hallip")) ok = text(value, msg.hall_ip);
    else if (is("hallid")) ok = uint(value, msg.hall_id);
    else if (is("hallport")) ok = uint(value, msg.hall_port);
    else if (is("ismingamelogin")) ok = !value.get_bool().get(msg.is_web_socket);
    if (!ok) return false;
  }
  return true;
}

bool Same(const rampart::login::LoginMsg& a, const rampart::login::LoginMsg& b) {
  return a.user_id == b.user_id && a.app_id == b.app_id && a.channel_id == b.channel_id &&
         a.version == b.version && a.device_code == b.device_code && a.time == b.time &&
         a.event == b.event && a.hall_ip == b.hall_ip && a.hall_id == b.hall_id &&
         a.hall_port == b.hall_port && a.is_web_socket == b.is_web_socket;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rampart::fuzz::AsText(data, size);
  rampart::login::LoginMsg msg;
  rampart::Status st = rampart::login::DecodeLoginMsg(in, msg);
  if (st.ok()) {
    CheckTime(msg.time);
  } else {
    FUZZ_CHECK(!st.message().empty());
  }
  // Every well-formed, well-typed event must decode, to the same values. (The
  // converse is not checked: the reference has no opinion on a bare null or on
  // texts that may hold a "-0".)
  rampart::login::LoginMsg expected;
  if (ReferenceDecode(in, expected)) {
    FUZZ_CHECK(st.ok());
    FUZZ_CHECK(Same(msg, expected));
  }
  CheckTime(in);
  msg.Clear();
  return 0;
}
