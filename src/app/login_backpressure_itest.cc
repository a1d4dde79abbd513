// End to end under a log-service outage with a small producer budget: the budget fills, the
// consumer pauses instead of dropping, and after the outage every login arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/login_recorder.h"
#include "config/config.h"
#include "kafka/mock_cluster.h"
#include "logstore/logstore.h"
#include "logstore/testing/sls_emulator.h"

namespace rampart::app {
namespace {

using namespace std::chrono_literals;

// Only userid and devicecode vary: Event(1000) carries "dev-1000", so the test's logins are
// distinct records while the other fields stay fixed.
std::string Event(int user) {
  return "{\"userid\":" + std::to_string(user) + ",\"appid\":7,\"channelid\":3,\"version\":11," +
         "\"devicecode\":\"dev-" + std::to_string(user) +
         "\",\"actiontime\":\"2020-11-28 15:29:54\",\"event\":32,\"hallip\":\"10.0.0.8\",\"hallid\":12," +
         "\"hallport\":8080,\"ismingamelogin\":true}";
}

// Polls every 20 ms until the condition holds or the timeout passes. The last call after the loop
// catches a condition that became true during the final sleep.
template <class F>
bool WaitUntil(F done, std::chrono::seconds timeout = 90s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(LoginBackpressureTest, FullBudgetPausesTheConsumerAndLosesNothing) {
  // Must need far more than the producer's budget below: at about 250 records per 64 KiB, 3000
  // logins are some twelve times what fits, so the budget fills during the outage.
  constexpr int kLogins = 3000;
  auto cluster = kafka::MockCluster::Create(1);
  ASSERT_TRUE(cluster.has_value());
  ASSERT_TRUE((*cluster)->CreateTopic("logins", 2).ok());
  logstore::testing::SlsEmulator emu;
  ASSERT_TRUE(emu.Start()) << emu.start_error();
  emu.CreateLogStore(kLoginRecordStore);
  // The count is set far above the requests expected here, so the outage ends at ClearFaults and
  // not by the fault running out.
  emu.AddFault(R"({"op":"PutLogs","status":503,"error_code":"ServerBusy","count":1000000})");

  config::Config conf;
  conf.kafka = {.brokers = {(*cluster)->bootstraps()}, .group_id = "backpressure", .topic = {"logins"}};
  conf.worker_count = 4;
  const logstore::Options sls = emu.Config();
  conf.sls = {sls.name, sls.endpoint, sls.access_key_id, sls.access_key_secret, sls.source};
  // RunLoginPipeline is given only the context and the options, so the configuration has to be
  // published before its thread starts.
  config::Publish(conf);

  LoginPipelineOptions options;
  options.consumer.properties = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  options.project.producer.total_size_bytes = 64 * 1024;  // about 250 records
  options.project.producer.linger = 50ms;
  options.project.producer.base_retry_backoff = 20ms;
  options.project.producer.max_retry_backoff = 200ms;
  options.project.producer.close_timeout = 30s;
  StopContext ctx;
  // Starts as an error, so the final check passes only if the pipeline returned and stored an OK
  // status. The test reads it after join, so the two threads do not race on it.
  Status result = Status::Internal("not returned");
  std::thread task([&] { result = RunLoginPipeline(ctx, options); });

  auto producer = kafka::TestProducer::Create((*cluster)->bootstraps());
  ASSERT_TRUE(producer.has_value());
  for (int i = 0; i < kLogins; ++i) ASSERT_TRUE((*producer)->Produce("logins", Event(1000 + i)).ok());
  ASSERT_TRUE((*producer)->Flush(30s).ok());

  ASSERT_TRUE(WaitUntil([] {
    auto b = LoginConsumerBacklog();
    return b.has_value() && b->paused;
  })) << "the consumer never paused";
  // A count below kLogins shows that the pause came while logins were still unread, so it really
  // held the intake back.
  const uint64_t handled_while_paused = DefaultRecorder().counter();
  EXPECT_LT(handled_while_paused, static_cast<uint64_t>(kLogins));
  // The pause comes from the full budget and the 503 from a request's answer, so one can be seen
  // before the other; hence a wait and not a single check.
  ASSERT_TRUE(WaitUntil([] { return logstore::DefaultProject()->producer().Health().http_status == 503; }));
  EXPECT_FALSE(logstore::DefaultProject()->producer().Health().accepting);
  // One second is five times the longest retry backoff of 200 ms, so the pause must outlast
  // several failed attempts.
  std::this_thread::sleep_for(1s);
  // Still paused: the budget stays full while the service fails, and nothing was dropped.
  ASSERT_TRUE(LoginConsumerBacklog()->paused);
  EXPECT_EQ(emu.Count(kLoginRecordStore), 0);
  EXPECT_EQ(logstore::DefaultProject()->producer().Stats().records_given_up, 0u);

  emu.ClearFaults();
  // Waiting for at least kLogins ends the wait even if records were repeated; the exact comparison
  // further down then reports the repeats.
  ASSERT_TRUE(WaitUntil([&] { return emu.Count(kLoginRecordStore) >= kLogins; }));
  ASSERT_TRUE(WaitUntil([] { return LoginConsumerBacklog().has_value() && !LoginConsumerBacklog()->paused; }));
  const logstore::ProducerStats stats = logstore::DefaultProject()->producer().Stats();
  EXPECT_EQ(stats.records_given_up, 0u);
  EXPECT_EQ(emu.Count(kLoginRecordStore), kLogins);  // one member, no restart: no repeats
  ctx.Cancel();
  task.join();
  EXPECT_TRUE(result.ok()) << result.message();
}

}  // namespace
}  // namespace rampart::app
