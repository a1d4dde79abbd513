// End to end: login events produced to the Kafka mock cluster arrive in the log-service
// emulator as records of "login_for_defense".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "login/login_metrics.h"
#include "login/login_pipeline.h"
#include "login/login_store.h"
#include "metrics/metrics.h"
#include "net/local_ip.h"
#include "testing/login_stack.h"
#include "testing/wait_for.h"

namespace rampart::login {
namespace {

using namespace std::chrono_literals;

const bool kZoneSet = [] {
  setenv("TZ", "CST-8", 1);
  tzset();
  return true;
}();

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LoginEvent;

class LoginPipelineTest : public testing::LoginStackTest {};

TEST_F(LoginPipelineTest, EventsBecomeRecordsOfTheLoginStore) {
  StartStack("recorder", 2, "configured-source-is-replaced");
  ProduceLogins({LoginEvent(101, 32, "2020-11-28 15:29:54"), LoginEvent(102, 64, "2020-11-28 15:29:55"),
                 LoginEvent(103, 33, "2020-11-28 15:30:00.5")});

  logstore::ProjectOptions project_options;
  project_options.producer.linger = 100ms;
  project_options.producer.close_timeout = 30s;
  std::unique_ptr<logstore::Project> project = OpenProject(project_options);
  ASSERT_NE(project, nullptr);
  LoginPipeline pipeline(*project, metrics::Metrics::Default(), PipelineConfig(), QuickGroupOptions());
  StopContext ctx;
  Status result = Status::Internal("not returned");
  std::thread task([&] { result = pipeline.Run(ctx); });

  rampart::testing::WaitFor([&] { return pipeline.recorder().counter() >= 3; }, 60s);
  EXPECT_EQ(pipeline.recorder().counter(), 3u);
  // Stopping right away: the producer is closed after the consumer, so the queued
  // records still reach the service.
  ctx.Cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(emu_.Count(kLoginRecordStore), 2);

  auto store = project->GetLogStore(kLoginRecordStore);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  logstore::Rows rows;
  auto n = store->GetLogs("", 0, 2'000'000'000, "*", 100, 0, false, rows);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  std::map<std::string, std::map<std::string, std::string>> by_user;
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
  EXPECT_EQ(by_user["103"], want("103", "2020-11-28 15:30:00.5", "1606548600"));
}

// Two pipelines in one process share nothing: each counts only the messages of its own
// group, its metrics and readiness read its own consumer, and outside Run its checks say
// "not started" rather than read a consumer that is gone.
TEST_F(LoginPipelineTest, TwoPipelinesKeepTheirOwnCountsMetricsAndReadiness) {
  StartStack("first", 1);
  ProduceLogins({LoginEvent(201), LoginEvent(202), LoginEvent(203, 64)});

  logstore::ProjectOptions project_options;
  project_options.producer.linger = 100ms;
  project_options.producer.close_timeout = 30s;
  std::unique_ptr<logstore::Project> first_project = OpenProject(project_options);
  std::unique_ptr<logstore::Project> second_project = OpenProject(project_options);
  ASSERT_NE(first_project, nullptr);
  ASSERT_NE(second_project, nullptr);
  LoginPipelineConfig second_config = PipelineConfig();
  second_config.kafka.group_id = "second";
  metrics::Metrics first_metrics;
  metrics::Metrics second_metrics;
  LoginPipeline first(*first_project, first_metrics, PipelineConfig(), QuickGroupOptions());
  LoginPipeline second(*second_project, second_metrics, second_config, QuickGroupOptions());
  AddLoginMetrics(first_metrics, first);
  AddLoginMetrics(second_metrics, second);

  EXPECT_EQ(first.KafkaCheck().reason, "not started");
  EXPECT_EQ(first.LogServiceCheck().reason, "not started");
  EXPECT_FALSE(first.Backlog().has_value());

  StopContext first_stop;
  Status first_result = Status::Internal("not returned");
  std::thread first_task([&] { first_result = first.Run(first_stop); });
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return first.recorder().counter() >= 3; }, 60s));
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return first.KafkaCheck().ready; }, 60s)) << first.KafkaCheck().reason;
  EXPECT_EQ(first.KafkaCheck().reason, "2 partitions");
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return first.LogServiceCheck().ready; }, 60s))
      << first.LogServiceCheck().reason;
  EXPECT_TRUE(first.Backlog().has_value());
  EXPECT_EQ(second.recorder().counter(), 0u);
  EXPECT_EQ(second.KafkaCheck().reason, "not started");
  EXPECT_THAT(first_metrics.RenderText(), HasSubstr("\nrampart_login_messages_total 3\n"));
  EXPECT_THAT(second_metrics.RenderText(), HasSubstr("\nrampart_login_messages_total 0\n"));
  EXPECT_THAT(first_metrics.RenderText(), HasSubstr("\nrampart_login_messages_unacknowledged "));
  EXPECT_THAT(second_metrics.RenderText(), Not(HasSubstr("rampart_login_messages_unacknowledged")));

  StopContext second_stop;
  Status second_result = Status::Internal("not returned");
  std::thread second_task([&] { second_result = second.Run(second_stop); });
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return second.recorder().counter() >= 3; }, 60s));
  EXPECT_EQ(first.recorder().counter(), 3u);

  first_stop.Cancel();
  first_task.join();
  EXPECT_TRUE(first_result.ok()) << first_result.message();
  EXPECT_EQ(first.KafkaCheck().reason, "not started");
  EXPECT_EQ(first.LogServiceCheck().reason, "not started");
  EXPECT_FALSE(first.Backlog().has_value());
  EXPECT_THAT(first_metrics.RenderText(), Not(HasSubstr("rampart_login_messages_unacknowledged")));
  EXPECT_EQ(second.recorder().counter(), 3u);

  second_stop.Cancel();
  second_task.join();
  EXPECT_TRUE(second_result.ok()) << second_result.message();
  // Each group recorded the two logins with bit 5 set.
  EXPECT_EQ(emu_.Count(kLoginRecordStore), 4);
}

}  // namespace
}  // namespace rampart::login
