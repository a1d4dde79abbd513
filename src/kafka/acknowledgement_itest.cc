// Deferred acknowledgements and backpressure against librdkafka's mock cluster: what a
// restart of the group resumes from, and fetching paused while the handlers' output is
// backed up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kafka/consumer.h"
#include "kafka/logger.h"
#include "kafka/mock_cluster.h"
#include "testing/capturing_logger.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 60s;

ConsumerOptions TestOptions() {
  ConsumerOptions o;
  o.properties = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  o.connect_timeout = 5s;
  return o;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  return done();
}

class AcknowledgementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = MockCluster::Create(1);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
    cluster_ = std::move(*cluster);
    log_ = std::make_shared<rampart::testing::CapturingLogger>();
    SetLogger(log_);
  }
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  Options MakeGroup(const std::string& topic) {
    EXPECT_TRUE(cluster_->CreateTopic(topic, 1).ok());
    return Options{.brokers = {cluster_->bootstraps()}, .group_id = "g-" + topic, .topic = {topic}};
  }

  void Produce(const std::string& topic, int n) {
    auto producer = TestProducer::Create(cluster_->bootstraps());
    ASSERT_TRUE(producer.has_value()) << producer.error().message();
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*producer)->Produce(topic, "m" + std::to_string(i), 0).ok());
    ASSERT_TRUE((*producer)->Flush(30s).ok());
  }

  std::unique_ptr<MockCluster> cluster_;
  std::shared_ptr<rampart::testing::CapturingLogger> log_;
};

// Handlers defer every message; the acknowledgements come later and out of order, with
// m3 never acknowledged. The closing commit stops before m3: a restart begins there.
TEST_F(AcknowledgementTest, RestartResumesAtTheFirstUnacknowledgedMessage) {
  Options group = MakeGroup("acks");
  Produce("acks", 8);
  std::mutex mu;
  std::vector<Ack> acks;
  auto defer = [&](const Message& m) -> HandlerResult {
    std::lock_guard lock(mu);
    acks.push_back(m.ack);
    return {.mark = false, .error = Status::Ok(), .deferred = true};
  };
  {
    StopContext ctx;
    auto consumer = RunNewConsumer(ctx, group, defer, 4, TestOptions());
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
    ASSERT_TRUE(WaitUntil([&] { std::lock_guard lock(mu); return acks.size() == 8; }));
    EXPECT_EQ((*consumer)->Backlog().unfinished, 8u);
    std::vector<Ack> order;
    {
      std::lock_guard lock(mu);
      order = acks;
    }
    std::sort(order.begin(), order.end(), [](const Ack& a, const Ack& b) { return a.offset > b.offset; });
    for (const Ack& a : order) {
      if (a.offset != 3) a.Finish();  // newest first; m3 stays in hand
    }
    EXPECT_EQ((*consumer)->Backlog().unfinished, 1u);
    ctx.Cancel();
    ASSERT_TRUE((*consumer)->Close().ok());
    ASSERT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  }
  std::vector<std::string> again;
  StopContext ctx;
  auto consumer = RunNewConsumer(
      ctx, group,
      [&](const Message& m) -> HandlerResult {
        std::lock_guard lock(mu);
        again.emplace_back(m.value);
        return {.mark = true};
      },
      1, TestOptions());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(WaitUntil([&] { std::lock_guard lock(mu); return again.size() >= 5; }));
  ctx.Cancel();
  ASSERT_TRUE((*consumer)->Close().ok());
  std::lock_guard lock(mu);
  EXPECT_EQ(again, (std::vector<std::string>{"m3", "m4", "m5", "m6", "m7"}));
}

// While backpressure holds, fetching is paused and no message is handed out; when it
// clears, fetching resumes where it stopped and every message comes, once.
TEST_F(AcknowledgementTest, BackpressurePausesFetchingUntilItClears) {
  Options group = MakeGroup("pressure");
  std::atomic<bool> backed_up{true};
  std::atomic<int> handled{0};
  ConsumerOptions options = TestOptions();
  options.backpressure = [&] { return backed_up.load(); };
  StopContext ctx;
  auto consumer = RunNewConsumer(
      ctx, group, [&](const Message&) -> HandlerResult { ++handled; return {.mark = true}; }, 2, options);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->Backlog().paused; }));
  // Joined and assigned (the first join of the mock takes 3 s), still paused.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& l : log_->Lines()) {
      if (l.find("rebalance: {kind: assign") != std::string::npos) return true;
    }
    return false;
  }));
  Produce("pressure", 20);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(handled.load(), 0);
  backed_up.store(false);
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == 20; }));
  EXPECT_FALSE((*consumer)->Backlog().paused);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handled.load(), 20);
  ctx.Cancel();
  ASSERT_TRUE((*consumer)->Close().ok());
  const auto lines = log_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[INFO] [g-pressure] kafka consumer paused: the handlers' output is backed up"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[INFO] [g-pressure] kafka consumer resumed"), lines.end());
}

}  // namespace
}  // namespace rampart::kafka
