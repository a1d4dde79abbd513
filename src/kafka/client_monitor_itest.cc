// The consumer's standing and lag against librdkafka's mock cluster: what readiness checks
// and the lag gauge read while the runner falls behind and catches up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/stop_context.h"
#include "kafka/consumer.h"
#include "kafka/mock_cluster.h"
#include "kafka/testing/mock_cluster_test.h"
#include "metrics/metrics.h"
#include "testing/wait_for.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::kWait;

constexpr char kTopic[] = "lagging";

bool WaitUntil(const std::function<bool()>& done) { return rampart::testing::WaitFor(done, kWait); }

// While closed, handlers wait in it: the consumer stops moving.
class Valve {
 public:
  // Runs on the consumer's worker thread. A blocked handler has not returned its mark, so its
  // message's offset is neither stored nor committed.
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }
  void Set(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so that the first messages go through and give each partition a committed offset.
  bool open_ = true;
};

class ConsumerStateTest : public testing::MockClusterTest {};

TEST_F(ConsumerStateTest, AssignmentAndLagFollowTheGroupAndTheBacklog) {
  const Options config = MakeConfig(kTopic, 2);
  auto producer = std::move(*TestProducer::Create(cluster_->bootstraps(), {{"linger.ms", "1"}}));
  auto produce = [&](int per_partition) {
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < per_partition; ++i) ASSERT_TRUE(producer->Produce(kTopic, "login", p).ok());
    }
    ASSERT_TRUE(producer->Flush(10s).ok());
  };

  Valve valve;
  StopContext ctx;
  ConsumerOptions options = testing::TestOptions();
  // Properties given here are set after the consumer's own, so 200 ms replaces the usual 3000 and
  // State() follows changes quickly.
  options.properties.push_back({"statistics.interval.ms", "200"});
  // Lag is counted from committed offsets, so it falls only after a commit; the usual 5000 ms
  // would slow each wait for zero.
  options.properties.push_back({"auto.commit.interval.ms", "200"});
  auto consumer = RunNewConsumer(
      ctx, config,
      [&](const Message&) {
        valve.Pass();
        return HandlerResult{.mark = true};
      },
      1, options);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  // Declared after the consumer and so destroyed before it. The consumer's destructor joins the
  // dispatch thread, which waits without limit for the worker to go idle, and a closed valve would
  // hang it there.
  struct OpenOnExit {  // a failed assertion must not leave the handler waiting
    Valve& valve;
    ~OpenOnExit() { valve.Set(true); }
  } open_on_exit{valve};
  ConsumerState state = (*consumer)->State();
  EXPECT_FALSE(state.assignment_known);  // the group holds the first join for seconds
  EXPECT_EQ(state.lag, -1);

  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().assignment_known; }));
  EXPECT_EQ((*consumer)->State().partitions, 2);

  // One message each, committed: the lag is known and zero.
  produce(1);
  // Both partitions must have reported: with only one lag known the sum is still -1, so 0 cannot
  // show up early.
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().lag == 0; })) << (*consumer)->State().lag;
  EXPECT_THAT(metrics::Metrics::Default().RenderText(),
              HasSubstr("rampart_kafka_consumer_lag{topic=\"lagging\",partition=\"1\"} 0\n"));

  // The handler stops: what is produced now is lag, the one message it holds included.
  valve.Set(false);
  produce(30);
  // 2 partitions times 30 messages. Nothing can be committed while the valve is closed, so the sum
  // climbs to 60 and stays.
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().lag == 60; })) << (*consumer)->State().lag;
  // No further wait is needed: PublishLocked() updates the gauge under the same lock as the total,
  // so whoever has seen 60 finds the gauge filled.
  const std::string text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagging\",partition=\"0\"} 30\n"));
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagging\",partition=\"1\"} 30\n"));

  // Going again, it catches up.
  valve.Set(true);
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().lag == 0; })) << (*consumer)->State().lag;

  // The dispatcher needs both steps to end: after Close() alone it sits waiting for the cancel,
  // and WaitDispatchEnded() would time out.
  ctx.Cancel();
  EXPECT_TRUE((*consumer)->Close().ok());
  EXPECT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  // Destroys the Consumer itself, not just the Result around it. With the dispatch thread joined,
  // the monitor goes too, and its destructor removes the gauge's rows.
  consumer->reset();
  // The brace limits the match to labelled samples; the bare metric name may still appear in the
  // text.
  EXPECT_THAT(metrics::Metrics::Default().RenderText(), Not(HasSubstr("rampart_kafka_consumer_lag{")));
}

TEST_F(ConsumerStateTest, BrokersDownAreSeenAndTheLagKeepsItsLastValue) {
  const Options config = MakeConfig(kTopic, 1);
  auto producer = std::move(*TestProducer::Create(cluster_->bootstraps(), {{"linger.ms", "1"}}));
  StopContext ctx;
  ConsumerOptions options = testing::TestOptions();
  options.properties.push_back({"statistics.interval.ms", "200"});
  options.properties.push_back({"auto.commit.interval.ms", "200"});
  Valve valve;
  auto consumer = RunNewConsumer(
      ctx, config,
      [&](const Message&) {
        valve.Pass();
        return HandlerResult{.mark = true};
      },
      1, options);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  struct OpenOnExit {
    Valve& valve;
    ~OpenOnExit() { valve.Set(true); }
  } open_on_exit{valve};
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().assignment_known; }));
  ASSERT_TRUE(producer->Produce(kTopic, "login", 0).ok());  // one committed: the lag is known
  ASSERT_TRUE(producer->Flush(10s).ok());
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().lag == 0; })) << (*consumer)->State().lag;
  // Closed before producing, or some of the five could be handled and committed and the lag might
  // never read 5.
  valve.Set(false);  // a backlog that does not move
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(producer->Produce(kTopic, "login", 0).ok());
  ASSERT_TRUE(producer->Flush(10s).ok());
  // The value must be seen before the brokers go, since it is the last known lag that the outage
  // preserves.
  ASSERT_TRUE(WaitUntil([&] { return (*consumer)->State().lag == 5; })) << (*consumer)->State().lag;
  EXPECT_GE((*consumer)->State().brokers_up, 1);
  EXPECT_EQ((*consumer)->State().no_broker_since, std::chrono::steady_clock::time_point{});

  ASSERT_TRUE(cluster_->SetBrokersUp(false).ok());
  // The time point is set only once statistics show neither a connected broker nor a bootstrap
  // connection, so this also waits for such a document.
  ASSERT_TRUE(WaitUntil([&] {
    return (*consumer)->State().no_broker_since != std::chrono::steady_clock::time_point{};
  }));
  // One copy, so that both checks below look at the same moment.
  const ConsumerState down = (*consumer)->State();
  EXPECT_EQ(down.brokers_up, 0);
  // Not -1: a negative lag in the statistics is skipped, so the partition's entry of 5 stays and
  // still matches the one partition held.
  EXPECT_EQ(down.lag, 5);
  const std::string text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("rampart_kafka_brokers_up 0\n"));
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagging\",partition=\"0\"} 5\n"));

  // Brought back before the end because closing commits offsets and leaves the group, which takes
  // a reachable broker.
  ASSERT_TRUE(cluster_->SetBrokersUp(true).ok());
  ASSERT_TRUE(WaitUntil([&] {
    return (*consumer)->State().no_broker_since == std::chrono::steady_clock::time_point{};
  }));
  // Opened by hand here, as open_on_exit would act only after Close(), which first waits for the
  // running handler and the messages queued behind it.
  valve.Set(true);
  ctx.Cancel();
  EXPECT_TRUE((*consumer)->Close().ok());
}

}  // namespace
}  // namespace rampart::kafka
