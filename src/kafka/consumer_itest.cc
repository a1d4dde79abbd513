// The runner against librdkafka's mock cluster: real group membership, fetches and
// offset commits on loopback.
#include "kafka/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kafka/logger.h"
#include "kafka/mock_cluster.h"
#include "kafka/testing_logger.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Generous: the mock holds a first group join for 3 s, and CI machines are slow.
constexpr auto kWait = 60s;

ConsumerOptions TestOptions() {
  ConsumerOptions o;
  o.properties = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  o.connect_timeout = 5s;
  return o;
}

// Blocks handlers until opened; counts how many have entered.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
  }
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  bool WaitEntered(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int permits_ = 0;
};

// Records every value a handler saw, in order.
class Seen {
 public:
  void Add(std::string_view v) {
    std::lock_guard lock(mu_);
    values_.emplace_back(v);
    cv_.notify_all();
  }
  bool WaitCount(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
  }
  std::vector<std::string> values() {
    std::lock_guard lock(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> values_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = MockCluster::Create(1);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
    cluster_ = std::move(*cluster);
    log_ = std::make_shared<CapturingLogger>();
    SetLogger(log_);
  }
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  Options MakeConfig(const std::string& topic, int partitions) {
    EXPECT_TRUE(cluster_->CreateTopic(topic, partitions).ok());
    return Options{.brokers = {cluster_->bootstraps()}, .group_id = "g-" + topic, .topic = {topic}};
  }

  void ProduceAll(const std::string& topic, const std::vector<std::string>& values) {
    auto producer = TestProducer::Create(cluster_->bootstraps());
    ASSERT_TRUE(producer.has_value()) << producer.error().message();
    for (const auto& v : values) ASSERT_TRUE((*producer)->Produce(topic, v, 0).ok());
    ASSERT_TRUE((*producer)->Flush(30s).ok());
  }

  std::unique_ptr<MockCluster> cluster_;
  std::shared_ptr<CapturingLogger> log_;
};

TEST_F(ConsumerTest, MarksDecideWhereARestartResumes) {
  // m2 is marked despite its error; m3..m5 are not marked, so they come again.
  Options config = MakeConfig("resume", 1);
  ProduceAll("resume", {"m0", "m1", "m2", "m3", "m4", "m5"});
  Seen first;
  auto handler = [&](const Message& m) -> HandlerResult {
    first.Add(m.value);
    if (m.value == "m0") return {true, Status::Ok()};
    if (m.value == "m1") return {false, Status::Internal("bad")};
    if (m.value == "m2") return {true, Status::Internal("worse")};
    return {false, Status::Ok()};
  };
  StopContext ctx;
  auto consumer = RunNewConsumer(ctx, config, handler, 1, TestOptions());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(first.WaitCount(6, kWait));
  ctx.Cancel();
  ASSERT_TRUE((*consumer)->Close().ok());
  ASSERT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  EXPECT_EQ(first.values(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));

  std::vector<std::string> lines = log_->Lines();
  EXPECT_EQ(lines.front(), "[DEBUG] [g-resume] run consumer");
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.find("handler error") != std::string::npos) errors.push_back(l);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "[ERROR] [resume] handler error: bad, data: [109 49] (m1)",
                        "[ERROR] [resume] handler error: worse, data: [109 50] (m2)",
                    }));
  EXPECT_NE(log_->WaitForLine("[INFO] [g-resume] kafka consumer rebalance: {kind: assign, "
                              "claimed: {resume: [0]}, released: {}, current: {resume: [0]}}",
                              1s),
            "");
  EXPECT_NE(log_->WaitForLine("[INFO] [g-resume] kafka consumer stop", 1s), "");

  Seen second;
  StopContext ctx2;
  auto again = RunNewConsumer(
      ctx2, config,
      [&](const Message& m) -> HandlerResult {
        second.Add(m.value);
        return {false, Status::Ok()};
      },
      1, TestOptions());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(second.WaitCount(3, kWait));
  ctx2.Cancel();
  ASSERT_TRUE((*again)->Close().ok());
  EXPECT_EQ(second.values(), (std::vector<std::string>{"m3", "m4", "m5"}));
}

TEST_F(ConsumerTest, ThreeBusyWorkersHoldBackTheFourthMessage) {
  Options config = MakeConfig("busy", 1);
  ProduceAll("busy", {"a", "b", "c", "d"});
  Gate gate;
  StopContext ctx;
  auto consumer = RunNewConsumer(
      ctx, config,
      [&](const Message&) -> HandlerResult {
        gate.Enter();
        return {true, Status::Ok()};
      },
      3, TestOptions());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(gate.WaitEntered(3, kWait));
  // A negative check needs a little time: the fourth message is fetched long before.
  EXPECT_FALSE(gate.WaitEntered(4, 1s));
  gate.Release(1);
  EXPECT_TRUE(gate.WaitEntered(4, kWait));
  gate.Release(3);
  ctx.Cancel();
  ASSERT_TRUE((*consumer)->Close().ok());
  EXPECT_TRUE((*consumer)->WaitDispatchEnded(kWait));
}

TEST_F(ConsumerTest, CancellingWaitsForRunningHandlers) {
  Options config = MakeConfig("cancel", 1);
  ProduceAll("cancel", {"x", "y"});
  Gate gate;
  StopContext ctx;
  auto consumer = RunNewConsumer(
      ctx, config,
      [&](const Message&) -> HandlerResult {
        gate.Enter();
        return {true, Status::Ok()};
      },
      2, TestOptions());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(gate.WaitEntered(2, kWait));
  ctx.Cancel();
  EXPECT_NE(log_->WaitForLine("[INFO] [g-cancel] kafka consumer stop", 10s), "");
  EXPECT_FALSE((*consumer)->WaitDispatchEnded(500ms));
  gate.Release(1);
  EXPECT_FALSE((*consumer)->WaitDispatchEnded(500ms));
  gate.Release(1);
  EXPECT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  EXPECT_TRUE((*consumer)->Close().ok());
}

TEST_F(ConsumerTest, UnreachableBrokerFailsAndStartsNothing) {
  StopContext ctx;
  Options config{.brokers = {"127.0.0.1:1"}, .group_id = "nobody", .topic = {"t"}};
  std::atomic<int> calls{0};
  auto consumer = RunNewConsumer(
      ctx, config,
      [&](const Message&) -> HandlerResult {
        ++calls;
        return {};
      },
      1, TestOptions());
  ASSERT_FALSE(consumer.has_value());
  EXPECT_THAT(consumer.error().message(), StartsWith("failed to create kafka consumer: "));
  EXPECT_GT(consumer.error().message().size(), std::string("failed to create kafka consumer: ").size())
      << consumer.error().message();
  ctx.Cancel();
  EXPECT_EQ(calls.load(), 0);
  for (const auto& l : log_->Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("kafka consumer stop")));
}

TEST_F(ConsumerTest, RejectedSettingGivesInvalidConfig) {
  Options config = MakeConfig("bad", 1);
  ConsumerOptions options = TestOptions();
  options.properties.emplace_back("session.timeout.ms", "soon");
  auto consumer = NewConsumer(config, options);
  ASSERT_FALSE(consumer.has_value());
  const std::string text = consumer.error().message();
  EXPECT_THAT(text, StartsWith("invalid consumer config. data: {bootstrap.servers=" +
                               cluster_->bootstraps() + ", group.id=g-bad,"));
  EXPECT_THAT(text, HasSubstr("session.timeout.ms=soon}. err: "));

  StopContext ctx;
  for (int64_t workers : {0, -1, 10001}) {
    auto refused = RunNewConsumer(ctx, config, [](const Message&) { return HandlerResult{}; },
                                  workers, TestOptions());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "kafka worker count must be between 1 and 10000");
  }
  ctx.Cancel();
}

}  // namespace
}  // namespace rampart::kafka
