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

#include "kafka/testing/mock_cluster_test.h"
#include "testing/wait_for.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

using testing::kWait;
using testing::TestOptions;

bool WaitUntil(const std::function<bool()>& done) { return rampart::testing::WaitFor(done, kWait); }

class AcknowledgementTest : public testing::MockClusterTest {
 protected:
  // Writes "m0" .. "m<n-1>" to `topic`.
  void Produce(const std::string& topic, int n) {
    std::vector<std::string> values;
    for (int i = 0; i < n; ++i) values.push_back("m" + std::to_string(i));
    ProduceAll(topic, values);
  }
};

// Handlers defer every message; the acknowledgements come later and out of order, with
// m3 never acknowledged. The closing commit stops before m3: a restart begins there.
TEST_F(AcknowledgementTest, RestartResumesAtTheFirstUnacknowledgedMessage) {
  Options group = MakeConfig("acks", 1);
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
  Options group = MakeConfig("pressure", 1);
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
  ASSERT_NE(log_->WaitFor(
                [](const std::string& l) { return l.find("rebalance: {kind: assign") != std::string::npos; },
                kWait),
            "");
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
