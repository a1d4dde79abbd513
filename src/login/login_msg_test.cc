/*
 * Feeds the decoder and the time parser accepted and refused texts, decoding each into a new
 * LoginMsg because the decoder needs a zero one. The time tests depend on the process-wide TZ:
 * kZoneSet fixes it at UTC+8 before the tests run, and the daylight-saving test replaces it,
 * parses on a thread of its own and then puts it back.
 */
#include "login/login_msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace rampart::login {
namespace {

// Initialised before main, so no thread can have cached a minute under another zone. POSIX counts
// offsets westward, which is why UTC+8 is written with a minus.
const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);  // UTC+8, no daylight saving
  tzset();
  return true;
}();

TEST(DecodeLoginMsgTest, DecodesEveryFieldWithKeysInAnyCase) {
  LoginMsg m;
  // The numbers sit on their limits: 4294967295, 18446744073709551615 and 65535 are the largest of
  // 32, 64 and 16 bits. Under "extra", 1e400 is too large for a double but still a well-formed
  // JSON number.
  ASSERT_TRUE(DecodeLoginMsg(R"({"USERID":4294967295,"AppId":1,"channelID":2,)"
                             R"("version":18446744073709551615,"DeviceCode":"d\"1",)"
                             R"("actionTime":"2020-11-28 15:29:54","EVENT":-33,"hallIP":"10.1.1.1",)"
                             R"("hallid":9,"HallPort":65535,"IsMinGameLogin":true,)"
                             R"("extra":{"nested":[1,{"x":null},-0.5e+3,1e400,"s",false]}, "\u0068allid":10})",
                             m)
                  .ok());
  EXPECT_EQ(m.user_id, 4294967295u);
  EXPECT_EQ(m.app_id, 1u);
  EXPECT_EQ(m.channel_id, 2u);
  EXPECT_EQ(m.version, 18446744073709551615u);
  EXPECT_EQ(m.device_code, "d\"1");
  EXPECT_EQ(m.time, "2020-11-28 15:29:54");
  EXPECT_EQ(m.event, -33);
  EXPECT_EQ(m.hall_ip, "10.1.1.1");
  EXPECT_EQ(m.hall_id, 10u);  // an escaped key matches too; the later value wins
  EXPECT_EQ(m.hall_port, 65535);
  EXPECT_TRUE(m.is_web_socket);
}

// A key one letter away from a known one (same length) is an unknown key: its value is
// skipped, whatever its type, and no member changes.
TEST(DecodeLoginMsgTest, KeysOneLetterOffAreIgnored) {
  const std::string keys[] = {"userid",     "appid",      "channelid", "version",
                              "devicecode", "actiontime", "event",     "hallip",
                              "hallid",     "hallport",   "ismingamelogin"};
  for (const std::string& key : keys) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      for (char c : {'x', '_', '@'}) {
        std::string near = key;
        // Replacing a letter with itself would leave the known key, which is not the case under
        // test.
        if (near[i] == c) continue;
        near[i] = c;
        // One value suits the string members, the other the numeric ones. A key matched by mistake
        // therefore either sets a member or is refused for its type, and both fail the test.
        for (const char* value : {"\"s\"", "7"}) {
          const std::string json = "{\"" + near + "\":" + value + "}";
          SCOPED_TRACE(json);
          LoginMsg m;
          ASSERT_TRUE(DecodeLoginMsg(json, m).ok());
          EXPECT_EQ(m.user_id + m.app_id + m.channel_id + m.version + m.hall_id + m.hall_port, 0u);
          EXPECT_EQ(m.device_code + m.time + m.hall_ip, "");
          EXPECT_EQ(m.event, 0);
          EXPECT_FALSE(m.is_web_socket);
        }
      }
    }
  }
}

// A known key with a letter more or fewer is an unknown key too.
TEST(DecodeLoginMsgTest, KeysLongerOrShorterThanAKnownOneAreIgnored) {
  // The empty key and "e" would slip through if the comparison ended with the shorter of the two
  // names.
  for (const char* json : {R"({"useri":7})", R"({"useridx":7})", R"({"USERID ":7})", R"({"":7})",
                           R"({"e":7})", R"({"ismingamelogins":true})", R"({"HallPor":7})"}) {
    SCOPED_TRACE(json);
    LoginMsg m;
    ASSERT_TRUE(DecodeLoginMsg(json, m).ok());
    EXPECT_EQ(m.user_id + m.hall_port, 0u);
    EXPECT_FALSE(m.is_web_socket);
  }
}

TEST(DecodeLoginMsgTest, NullAndAbsentLeaveZero) {
  // The last text shows that whitespace after the object is not trailing text.
  for (const char* json : {R"({"userid":null,"hallip":null,"ismingamelogin":null})", "{}", "null",
                           " { } \n"}) {
    SCOPED_TRACE(json);
    LoginMsg m;
    ASSERT_TRUE(DecodeLoginMsg(json, m).ok());
    EXPECT_EQ(m.user_id, 0u);
    EXPECT_EQ(m.hall_ip, "");
    EXPECT_FALSE(m.is_web_socket);
  }
}

TEST(DecodeLoginMsgTest, RefusesWrongTypesRangesAndTrailingText) {
  // Several numbers are one past a limit, such as 4294967296 for userid and 65536 for hallport.
  // 1.0 and 1e3 are whole numbers, but the integer readers take no fraction or exponent.
  for (const char* json : {
           R"({"userid":-1})", R"({"userid":4294967296})", R"({"userid":1.0})",
           R"({"userid":"1"})", R"({"hallport":65536})", R"({"version":18446744073709551616})",
           R"({"event":9223372036854775808})", R"({"event":1e3})", R"({"hallip":1})",
           R"({"ismingamelogin":1})", R"({"devicecode":["a"]})", R"({"userid":1} x)",
           R"({"userid":1}{})", R"([1])", R"("text")", "", "{", R"({"userid":01})",
           // Not JSON under keys that are not decoded.
           R"({"x":[1,,2],"userid":7})", R"({"x":{"a" 1},"userid":7})", R"({"x":tru,"userid":7})",
           R"({"x":1.,"userid":7})", R"({"x":-,"userid":7})", R"({"x":[1 2],"userid":7})",
       }) {
    SCOPED_TRACE(json);
    LoginMsg m;
    Status s = DecodeLoginMsg(json, m);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
  }
}

TEST(ParseLoginTimeTest, AcceptsTheLayoutAndRefusesTheRest) {
  const int64_t base = 1606548594;  // 2020-11-28 15:29:54 in UTC+8
  struct Ok {
    const char* text;
    int64_t want;
  };
  // Hour 5 lies ten hours before 15, hence the 36000 seconds, written with one digit or two. Local
  // 08:00 on 1 January 1970 is midnight UTC, so 0.
  for (const Ok& c : {
           Ok{"2020-11-28 15:29:54", base},
           Ok{"2020-11-28 15:29:54.250", base},
           Ok{"2020-11-28 15:29:54.999999999", base},
           Ok{"2020-11-28 5:29:54", base - 10 * 3600},
           Ok{"2020-11-28 05:29:54", base - 10 * 3600},
           Ok{"1970-01-01 08:00:00", 0},
           Ok{"2024-02-29 00:00:00", 1709136000},
       }) {
    SCOPED_TRACE(c.text);
    Result<int64_t> t = ParseLoginTime(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
  // Only the hour may be short, so a one-digit month or minute is refused. For hour "115" two
  // digits are read, and the colon expected next is a 5. Second 60 is refused even though leap
  // seconds exist.
  for (const char* bad : {
           "2020-11-28T15:29:54", "2020-13-01 00:00:00", "2020-04-31 00:00:00",
           "2023-02-29 00:00:00", "2020-11-28 24:00:00", "2020-11-28 23:60:00",
           "2020-11-28 23:59:60", "2020-11-28 15:29:54.", "2020-11-28 15:29:54,250",
           "2020-11-28 15:29:54 ", " 2020-11-28 15:29:54", "2020-11-28 15:29", "20-11-28 15:29:54",
           "2020-1-28 15:29:54", "2020-11-28 15:9:54", "2020-11-28 115:29:54", "2020-00-10 10:00:00",
           "2020-11-00 10:00:00", "2020-11-28 15:2x:54", "+020-11-28 15:29:54", "2020-11-28 1 :29:54",
           "",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLoginTime(bad).has_value());
  }
}

// The per-minute cache must agree with mktime across daylight-saving changes. A fresh
// thread starts with an empty cache, so the zone change cannot leak into other tests.
TEST(ParseLoginTimeTest, AgreesWithMktimeAcrossDaylightSaving) {
  // Clocks go forward on the second Sunday in March and back on the first Sunday in November.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  std::vector<std::string> mismatches;
  std::thread([&] {
    // Every 7 minutes and 13 seconds through 2021, both transitions included.
    for (int64_t local = 0; local < 366LL * 86400; local += 433) {
      // The start is midnight UTC on 1 January 2021. gmtime_r knows no clock changes, so the walk
      // also yields local times that are skipped in March or occur twice in November.
      std::time_t day0 = 1609459200 + local;  // walk local wall-clock fields via gmtime
      std::tm tm{};
      gmtime_r(&day0, &tm);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
      std::tm local_tm = tm;
      // gmtime_r has set this to 0; -1 leaves the choice to mktime, as the parser does.
      local_tm.tm_isdst = -1;
      const int64_t want = std::mktime(&local_tm);
      // The step is longer than a minute, so each call brings a new one. About 73,000 minutes
      // share 256 slots, which tests that a slot holding another minute is not taken for a hit.
      Result<int64_t> got = ParseLoginTime(text);
      if (!got.has_value() || *got != want) mismatches.push_back(text);
    }
  }).join();
  // Put back before the expectation, so the zone is right for later tests whatever the outcome.
  setenv("TZ", "CST-8", 1);
  tzset();
  // The message is built only on failure, so mismatches[0] is not evaluated on an empty vector.
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " mismatches, first " << mismatches[0];
}

}  // namespace
}  // namespace rampart::login
