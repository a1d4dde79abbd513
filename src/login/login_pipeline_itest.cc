// End to end: login events produced to the Kafka mock cluster arrive in the log-service
// emulator as records of "login_for_defense".
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "login/login_recorder.h"
#include "testing/login_stack.h"
#include "logstore/logstore.h"
#include "net/local_ip.h"
#include "testing/wait_for.h"

namespace rampart::login {
namespace {

using namespace std::chrono_literals;

// Runs during static initialization, before any test body, because the expected epochs depend on
// the local zone. POSIX offsets count westward, so "CST-8" is UTC+8: 15:29:54 local is 07:29:54
// UTC, or 1606548594.
const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

using testing::LoginEvent;

class LoginPipelineTest : public testing::LoginStackTest {};

TEST_F(LoginPipelineTest, EventsBecomeRecordsOfTheLoginStore) {
  StartStack("recorder", 2, "configured-source-is-replaced");
  // Three messages give two records: Handle inserts only when bit 32 of the event is set, as in 32
  // and 33 (32 + 1) but not in 64.
  ProduceLogins({LoginEvent(101, 32, "2020-11-28 15:29:54"), LoginEvent(102, 64, "2020-11-28 15:29:55"),
                 LoginEvent(103, 33, "2020-11-28 15:30:00.5")});

  LoginPipelineOptions options = QuickGroupOptions();
  options.project.producer.linger = 100ms;
  options.project.producer.close_timeout = 30s;
  StopContext ctx;
  Status result = Status::Internal("not returned");
  // RunLoginPipeline blocks until ctx is cancelled, so it needs its own thread; result belongs to
  // that thread until the join.
  std::thread task([&] { result = RunLoginPipeline(ctx, options); });

  // The counter includes the skipped login, hence 3 and not 2. An inserted login is counted after
  // its sink call, so by then both records have been handed to the producer.
  rampart::testing::WaitFor([] { return DefaultRecorder().counter() >= 3; }, 60s);
  // DefaultRecorder lives for the whole process and its counter never resets, so an exact 3 holds
  // only if nothing earlier in this process was handled.
  EXPECT_EQ(DefaultRecorder().counter(), 3u);
  // Stopping right away: the producer is closed after the consumer, so the queued
  // records still reach the service.
  ctx.Cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(emu_.Count(kLoginRecordStore), 2);

  auto store = logstore::DefaultProject()->GetLogStore(kLoginRecordStore);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  logstore::Rows rows;
  auto n = store->GetLogs("", 0, 2'000'000'000, "*", 100, 0, false, rows);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  std::map<std::string, std::map<std::string, std::string>> by_user;
  // Keyed by user, so the checks don't depend on the order of the rows.
  for (auto row : rows) {
    auto fields = row.ToMap();
    by_user[fields["userid"]] = fields;
  }
  const std::string source = net::GetLocalIPv4();
  auto want = [&](const std::string& user, const std::string& time, const std::string& unix) {
    return std::map<std::string, std::string>{
        {"userid", user},       {"appid", "7"},          {"channelid", "3"},
        {"version", "11"},      {"devicecode", "dev-" + user}, {"time", time},
        {"hallip", "10.0.0.8"}, {"hallid", "12"},        {"hallport", "8080"},
        {"iswebsocket", "1"},   {"__topic__", "rampart"}, {"__source__", source},
        {"__time__", unix},
    };
  };
  EXPECT_EQ(by_user["101"], want("101", "2020-11-28 15:29:54", "1606548594"));
  // The fraction survives in the "time" text, while __time__ holds whole seconds.
  EXPECT_EQ(by_user["103"], want("103", "2020-11-28 15:30:00.5", "1606548600"));
}

}  // namespace
}  // namespace rampart::login
