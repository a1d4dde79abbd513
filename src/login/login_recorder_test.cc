/*
 * Drives LoginRecorder::Handle with JSON messages and compares the returned mark and error, the
 * captured log lines, the counter and the record that reached the sink. Handler cases start from
 * the sample kGood, altered through With and wrapped by Msg, and go to a recorder whose sink
 * stores the record or refuses it. The sinks here never call their delivery, so the results are
 * those at the moment Handle returns. Record pool, progress line and Kafka readiness have tests of
 * their own, the last with a fixed clock reading.
 */
#include "login/login_recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/logger.h"
#include "testing/log_capture.h"

namespace rampart::login {
namespace {

// The recorder reads login times in the host's zone; these tests run in UTC+8.
const bool kZoneSet = [] {
  // In a POSIX TZ string the offset is what must be added to local time to get UTC, so "CST-8"
  // lies eight hours ahead of it. This runs during static initialisation, before any test body
  // reads a time.
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

using Fields = std::map<std::string, std::string>;

struct Inserted {
  Fields fields;
  uint32_t time;
};

// Collects what the recorder sends to its sink; fails when told to.
class FakeSink {
 public:
  // The lambda keeps a pointer to this object, so a FakeSink must outlive the recorder using it;
  // the tests declare it first for that reason. The vector has no lock, which limits this sink to
  // tests calling Handle from one thread.
  RecordSink sink() {
    return [this](const logstore::RecordContents& contents, uint32_t time, logstore::Delivery) -> Status {
      Inserted r{{}, time};
      for (const auto& c : contents.Pairs()) r.fields[std::string(c.key)] = std::string(c.value);
      // Stored before the outcome is chosen, so a refused record can be inspected as well.
      records.push_back(std::move(r));
      return fail.ok() ? Status::Ok() : fail;
    };
  }
  std::vector<Inserted> records;
  Status fail;
};

using ::rampart::testing::LogCapture;

kafka::Message Msg(const std::string& value) {
  kafka::Message m;
  m.topic = "logins";
  m.value = value;
  return m;
}

// Event 32 is bit 5 alone (1 << 5), the bit that makes an event worth recording. Version is 2^32,
// one more than 32 bits can hold, so a narrowed field would show up as 0.
constexpr char kGood[] =
    R"({"userid":1001,"appid":7,"channelid":3,"version":4294967296,"devicecode":"dev-1",)"
    R"("actiontime":"2020-11-28 15:29:54","event":32,"hallip":"10.0.0.8","hallid":12,)"
    R"("hallport":8080})";
// 18594 days of 86400 s make 1606521600, and 07:29:54 adds 26994 s.
constexpr uint32_t kGoodTime = 1606548594;  // 2020-11-28 07:29:54 UTC

// Replaces the first occurrence only. The text must occur in kGood: otherwise find gives npos and
// replace throws std::out_of_range, so a mistyped case fails instead of silently testing the
// unchanged message.
std::string With(std::string_view replace, std::string_view by) {
  std::string s = kGood;
  s.replace(s.find(replace), replace.size(), by);
  return s;
}

struct Case {
  std::string name;
  std::string value;
  bool mark;
  bool error;               // a decoding error is returned
  // Compared together with its level, as in "ERROR invalid message: ...".
  std::string line;         // the process log line, "" for none
  bool recorded;
  Fields changed_fields;    // fields that differ from kGood's record
};

TEST(LoginRecorderTest, HandlesEachKindOfMessage) {
  // The time field keeps the text as it was sent, while iswebsocket is "0" because kGood has no
  // ismingamelogin key.
  const Fields good_fields = {
      {"userid", "1001"},       {"appid", "7"},           {"channelid", "3"},
      {"version", "4294967296"}, {"devicecode", "dev-1"}, {"time", "2020-11-28 15:29:54"},
      {"hallip", "10.0.0.8"},   {"hallid", "12"},         {"hallport", "8080"},
      {"iswebsocket", "0"},
  };
  // The trailing comma goes too, so the message stays valid JSON and fails on the missing user
  // rather than in decoding.
  const std::string no_user = With(R"("userid":1001,)", "");
  const std::string zero_user = With(R"("userid":1001)", R"("userid":0)");
  const std::string with_t = With("2020-11-28 15:29:54", "2020-11-28T15:29:54");
  // Long texts, which take the long pair form, and the largest value of each number.
  const std::string long_device(300, 'd'), long_ip(200, 'i');
  // Replacements run one after another on the growing text. Short numbers are matched together
  // with their key, since a bare 3 or 12 could hit another value; 4294967296 still finds the
  // version because the maximum already put in for userid ends in 5.
  std::string longest = kGood;
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"1001", "4294967295"}, {"\"appid\":7", "\"appid\":4294967295"},
           {"\"channelid\":3", "\"channelid\":4294967295"}, {"4294967296", "18446744073709551615"},
           {"dev-1", long_device}, {"10.0.0.8", long_ip}, {"\"hallid\":12", "\"hallid\":4294967295"},
           {"8080", "65535"}}) {
    longest.replace(longest.find(from), from.size(), to);
  }
  // Events 32 (100000b) and 33 (100001b) have bit 5 and are recorded; 64 (1000000b) lacks it and
  // is marked without a line. 65536 and -1 are one step outside the range of their fields, so they
  // fail in decoding and are not marked.
  const std::vector<Case> cases = {
      {"event 32", kGood, true, false, "", true, {}},
      {"event 33", With(R"("event":32)", R"("event":33)"), true, false, "", true, {}},
      {"event 64", With(R"("event":32)", R"("event":64)"), true, false, "", false, {}},
      {"key UserID", With(R"("userid")", R"("UserID")"), true, false, "", true, {}},
      {"userid 0", zero_user, true, false, "ERROR invalid message: " + zero_user, false, {}},
      {"userid absent", no_user, true, false, "ERROR invalid message: " + no_user, false, {}},
      {"time with T", with_t, true, false, "ERROR invalid message time: " + with_t, false, {}},
      {"time with .250", With("15:29:54", "15:29:54.250"), true, false, "", true,
       {{"time", "2020-11-28 15:29:54.250"}}},
      {"ismingamelogin true", With(R"("hallport")", R"("ismingamelogin":true,"hallport")"), true,
       false, "", true, {{"iswebsocket", "1"}}},
      {"longest values", longest, true, false, "", true,
       {{"userid", "4294967295"}, {"appid", "4294967295"}, {"channelid", "4294967295"},
        {"version", "18446744073709551615"}, {"devicecode", long_device}, {"hallip", long_ip},
        {"hallid", "4294967295"}, {"hallport", "65535"}}},
      {"hallport above 65535", With("8080", "65536"), false, true, "", false, {}},
      {"negative userid", With("1001", "-1"), false, true, "", false, {}},
      {"trailing text", std::string(kGood) + " x", false, true, "", false, {}},
      {"not JSON", "userid=1001", false, true, "", false, {}},
  };
  // Sink, recorder and capture are new for each case, so the counter must be exactly 1 and the log
  // holds the lines of this message alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSink sink;
    LoginRecorder recorder(sink.sink());
    LogCapture log;
    kafka::HandlerResult r = recorder.Handle(Msg(c.value));
    EXPECT_EQ(r.mark, c.mark);
    EXPECT_EQ(!r.error.ok(), c.error) << r.error.message();
    std::vector<std::string> want_lines;
    if (!c.line.empty()) want_lines.push_back(c.line);
    if (c.recorded) want_lines.push_back("DEBUG " + c.value);
    EXPECT_EQ(log.Entries(), want_lines);
    EXPECT_EQ(recorder.counter(), 1u);
    ASSERT_EQ(sink.records.size(), c.recorded ? 1u : 0u);
    if (!c.recorded) {
      EXPECT_EQ(recorder.last_time_login(), "");
      // With nothing recorded, records[0] below would be out of bounds.
      continue;
    }
    Fields want = good_fields;
    for (const auto& [k, v] : c.changed_fields) want[k] = v;
    EXPECT_EQ(sink.records[0].fields, want);
    // Holds for the .250 case too: the fraction stays in the time field but is dropped from the
    // record's whole seconds.
    EXPECT_EQ(sink.records[0].time, kGoodTime);
    EXPECT_EQ(recorder.last_time_login(), want["time"]);
  }
}

// A refusal for a full producer must not turn into a handler error. The last login time still
// moves, because the event had reached the insert step.
TEST(LoginRecorderTest, FailedInsertIsLoggedAndStillMarked) {
  FakeSink sink;
  sink.fail = Status::ResourceExhausted("producer full");
  LoginRecorder recorder(sink.sink());
  LogCapture log;
  kafka::HandlerResult r = recorder.Handle(Msg(kGood));
  EXPECT_TRUE(r.mark);
  EXPECT_TRUE(r.error.ok());
  EXPECT_THAT(log.Entries(), ::testing::Contains("ERROR failed to insert sls: producer full"));
  EXPECT_EQ(recorder.last_time_login(), "2020-11-28 15:29:54");
}

// 08:00:00 in UTC+8 is 00:00:00 UTC, so the seconds come to 0. That is a valid time which has to
// reach the sink, not a sign of a failed parse.
TEST(LoginRecorderTest, EpochInLocalZoneGivesRecordTimeZero) {
  FakeSink sink;
  LoginRecorder recorder(sink.sink());
  LogCapture log;
  recorder.Handle(Msg(With("2020-11-28 15:29:54", "1970-01-01 08:00:00")));
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].time, 0u);
}

// Workers record at the same time while the reporter reads: the value is always one of
// the handled events' times, and an event handled alone afterwards always replaces it.
TEST(LoginRecorderTest, LastTimeLoginUnderConcurrentWorkers) {
  // Called from four threads at once, so this sink keeps no state.
  LoginRecorder recorder(
      [](const logstore::RecordContents&, uint32_t, logstore::Delivery) { return Status::Ok(); });
  LogCapture log;
  constexpr int kWorkers = 4, kEach = 500;
  std::atomic<bool> done{false};
  // Only the reporter thread appends until it is joined; the main thread touches the vector after
  // that, so no lock is needed.
  std::vector<std::string> seen;
  std::thread reporter([&] {
    while (!done.load()) seen.push_back(recorder.last_time_login());
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      // Worker w sends second 0w, from 15:29:00 to 15:29:03. More workers would need more entries
      // in the list of allowed times below.
      const std::string value = With("15:29:54", fmt::format("15:29:0{}", w));
      for (int i = 0; i < kEach; ++i) recorder.Handle(Msg(value));
    });
  }
  for (std::thread& t : workers) t.join();
  // Set after the workers have ended, so the reporter keeps sampling during the whole run.
  done.store(true);
  reporter.join();
  // 4 workers times 500 messages: 2000, with no increment lost.
  EXPECT_EQ(recorder.counter(), uint64_t{kWorkers * kEach});
  const std::vector<std::string> times = {"", "2020-11-28 15:29:00", "2020-11-28 15:29:01",
                                          "2020-11-28 15:29:02", "2020-11-28 15:29:03"};
  seen.push_back(recorder.last_time_login());
  for (const std::string& t : seen) EXPECT_THAT(times, ::testing::Contains(t));
  EXPECT_NE(recorder.last_time_login(), "");

  recorder.Handle(Msg(kGood));
  EXPECT_EQ(recorder.last_time_login(), "2020-11-28 15:29:54");
}

// One record goes back dirty and two are taken out, so whichever Get receives the reused one, it
// must look like a new one.
TEST(LoginRecorderTest, PoolAlwaysGivesZeroRecords) {
  auto msg = MsgPool::Get();
  msg->user_id = 5;
  msg->hall_ip = "1.2.3.4";
  MsgPool::Put(std::move(msg));
  auto again = MsgPool::Get();
  auto other = MsgPool::Get();
  for (LoginMsg* m : {again.get(), other.get()}) {
    EXPECT_EQ(m->user_id, 0u);
    EXPECT_EQ(m->hall_ip, "");
  }
  MsgPool::Put(std::move(again));
  MsgPool::Put(std::move(other));
}

// The rate covers the period only and is rounded down: (719 - 600) / 60 is 1.98 and prints as 1.
TEST(LoginRecorderTest, ProgressLine) {
  EXPECT_EQ(ProgressLine(600, 0, 60, "2020-11-28 15:29:54"),
            "processed: 600 (10/s), lastTimeLogin: 2020-11-28 15:29:54");
  EXPECT_EQ(ProgressLine(719, 600, 60, ""), "processed: 719 (1/s), lastTimeLogin: ");
}

TEST(KafkaReadinessTest, BrokersOutOfReachPastTheGraceAndNoAssignmentAreNotReady) {
  using std::chrono::seconds;
  // One reading serves both the cases and the call, so the ages are exactly 4 s and 7 s, on either
  // side of the 5 s grace.
  const auto now = std::chrono::steady_clock::now();
  // The zero time point stands for "a broker is reachable", not for an outage that began at the
  // clock's epoch.
  const std::chrono::steady_clock::time_point reachable{};
  struct Case {
    const char* name;
    bool assignment_known;
    std::chrono::steady_clock::time_point no_broker_since;
    bool ready;
    const char* reason;
  };
  const Case cases[] = {
      {"joined", true, reachable, true, "3 partitions"},
      {"brokers gone within the grace", true, now - seconds(4), true, "3 partitions"},
      {"brokers gone past the grace", true, now - seconds(7), false,
       "no Kafka broker reachable for 7 s (kafka.brokers: 127.0.0.1:9092,127.0.0.1:9093): check that the brokers "
       "run and this host reaches them; logins wait in Kafka"},
      {"not joined yet", false, reachable, false,
       "no assignment from the group yet: the consumer has not joined group kafka.groupid (it takes seconds after "
       "a start; longer means the group coordinator is unreachable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kafka::ConsumerState state;
    state.assignment_known = c.assignment_known;
    state.partitions = 3;
    state.no_broker_since = c.no_broker_since;
    const admin::CheckResult r = KafkaReadiness(state, "127.0.0.1:9092,127.0.0.1:9093", now);
    EXPECT_EQ(r.ready, c.ready);
    EXPECT_EQ(r.reason, c.reason);
  }
}

}  // namespace
}  // namespace rampart::login
