// End to end under a log-service outage with a small producer budget: the budget fills, the
// consumer pauses instead of dropping, and after the outage every login arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "login/login_pipeline.h"
#include "login/login_store.h"
#include "metrics/metrics.h"
#include "testing/login_stack.h"
#include "testing/wait_for.h"

namespace rampart::login {
namespace {

using namespace std::chrono_literals;

using testing::LoginEvent;

bool WaitUntil(const std::function<bool()>& done) { return rampart::testing::WaitFor(done, 90s); }

class LoginBackpressureTest : public testing::LoginStackTest {};

TEST_F(LoginBackpressureTest, FullBudgetPausesTheConsumerAndLosesNothing) {
  constexpr int kLogins = 3000;
  StartStack("backpressure", 4);
  emu_.AddFault(R"({"op":"PutLogs","status":503,"error_code":"ServerBusy","count":1000000})");

  logstore::ProjectOptions project_options;
  project_options.producer.total_size_bytes = 64 * 1024;  // about 250 records
  project_options.producer.linger = 50ms;
  project_options.producer.base_retry_backoff = 20ms;
  project_options.producer.max_retry_backoff = 200ms;
  project_options.producer.close_timeout = 30s;
  std::unique_ptr<logstore::Project> project = OpenProject(project_options);
  ASSERT_NE(project, nullptr);
  LoginPipelineOptions options = QuickGroupOptions();
  options.budget_bytes = project_options.producer.total_size_bytes;
  LoginPipeline pipeline(*project, metrics::Metrics::Default(), PipelineConfig(), options);
  StopContext ctx;
  Status result = Status::Internal("not returned");
  std::thread task([&] { result = pipeline.Run(ctx); });

  std::vector<std::string> events;
  for (int i = 0; i < kLogins; ++i) events.push_back(LoginEvent(1000 + i));
  ProduceLogins(events);

  ASSERT_TRUE(WaitUntil([&] {
    auto b = pipeline.Backlog();
    return b.has_value() && b->paused;
  })) << "the consumer never paused";
  const uint64_t handled_while_paused = pipeline.recorder().counter();
  EXPECT_LT(handled_while_paused, static_cast<uint64_t>(kLogins));
  ASSERT_TRUE(WaitUntil([&] { return project->producer().Health().http_status == 503; }));
  EXPECT_FALSE(project->producer().Health().accepting);
  std::this_thread::sleep_for(1s);
  // Still paused: the budget stays full while the service fails, and nothing was dropped.
  ASSERT_TRUE(pipeline.Backlog()->paused);
  EXPECT_EQ(emu_.Count(kLoginRecordStore), 0);
  EXPECT_EQ(project->producer().Stats().records_given_up, 0u);

  emu_.ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return emu_.Count(kLoginRecordStore) >= kLogins; }));
  ASSERT_TRUE(WaitUntil([&] { return pipeline.Backlog().has_value() && !pipeline.Backlog()->paused; }));
  const logstore::ProducerStats stats = project->producer().Stats();
  EXPECT_EQ(stats.records_given_up, 0u);
  EXPECT_EQ(emu_.Count(kLoginRecordStore), kLogins);  // one member, no restart: no repeats
  ctx.Cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace rampart::login
