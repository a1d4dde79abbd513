// End to end under a log-service outage with a small producer budget: the budget fills, the
// consumer pauses instead of dropping, and after the outage every login arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "login/login_recorder.h"
#include "testing/login_stack.h"
#include "logstore/logstore.h"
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

  LoginPipelineOptions options = QuickGroupOptions();
  options.project.producer.total_size_bytes = 64 * 1024;  // about 250 records
  options.project.producer.linger = 50ms;
  options.project.producer.base_retry_backoff = 20ms;
  options.project.producer.max_retry_backoff = 200ms;
  options.project.producer.close_timeout = 30s;
  StopContext ctx;
  Status result = Status::Internal("not returned");
  std::thread task([&] { result = RunLoginPipeline(ctx, options); });

  std::vector<std::string> events;
  for (int i = 0; i < kLogins; ++i) events.push_back(LoginEvent(1000 + i));
  ProduceLogins(events);

  ASSERT_TRUE(WaitUntil([] {
    auto b = LoginConsumerBacklog();
    return b.has_value() && b->paused;
  })) << "the consumer never paused";
  const uint64_t handled_while_paused = DefaultRecorder().counter();
  EXPECT_LT(handled_while_paused, static_cast<uint64_t>(kLogins));
  ASSERT_TRUE(WaitUntil([] { return logstore::DefaultProject()->producer().Health().http_status == 503; }));
  EXPECT_FALSE(logstore::DefaultProject()->producer().Health().accepting);
  std::this_thread::sleep_for(1s);
  // Still paused: the budget stays full while the service fails, and nothing was dropped.
  ASSERT_TRUE(LoginConsumerBacklog()->paused);
  EXPECT_EQ(emu_.Count(kLoginRecordStore), 0);
  EXPECT_EQ(logstore::DefaultProject()->producer().Stats().records_given_up, 0u);

  emu_.ClearFaults();
  ASSERT_TRUE(WaitUntil([&] { return emu_.Count(kLoginRecordStore) >= kLogins; }));
  ASSERT_TRUE(WaitUntil([] { return LoginConsumerBacklog().has_value() && !LoginConsumerBacklog()->paused; }));
  const logstore::ProducerStats stats = logstore::DefaultProject()->producer().Stats();
  EXPECT_EQ(stats.records_given_up, 0u);
  EXPECT_EQ(emu_.Count(kLoginRecordStore), kLogins);  // one member, no restart: no repeats
  ctx.Cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace rampart::login
