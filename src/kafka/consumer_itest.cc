// The runner against librdkafka's mock cluster: real group membership, fetches and
// offset commits on loopback.
#include "kafka/consumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kafka/testing/mock_cluster_test.h"
#include "testing/threads.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::kWait;
using testing::TestOptions;

// Blocks handlers until opened; counts how many have entered.
class Gate {
 public:
  // Counts the arrival before blocking, so WaitEntered sees handlers that are still held. There is
  // no timeout here: a handler stays in its worker until a permit arrives, and each pass uses up
  // one.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    // Handlers waiting for permits and a test waiting for arrivals share this condition variable,
    // so notifying just one waiter could wake another handler and leave the test asleep.
    cv_.notify_all();
    cv_.wait(lock, [this] { return permits_ > 0; });
    --permits_;
  }
  // Permits add up and are kept: those released before a handler arrives let it straight through
  // later.
  void Release(int n) {
    std::lock_guard lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // entered_ is a running total that does not drop when a handler leaves. With three held and one
  // then released, a wait for 4 succeeds once the next handler enters.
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
    // Stores a copy, because the view points into a librdkafka message that is freed after its
    // handler returns.
    values_.emplace_back(v);
    cv_.notify_all();
  }
  // Returns at `n` or more, so callers compare values() exactly afterwards to catch surplus
  // messages.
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

class ConsumerTest : public testing::MockClusterTest {
 protected:
  // Starts a consumer on a new one-partition topic holding `values`, whose handlers each wait
  // at `gate` and then mark their message.
  Result<std::unique_ptr<Consumer>> RunGated(StopContext& ctx, const std::string& topic,
                                             const std::vector<std::string>& values, int64_t workers,
                                             Gate& gate) {
    Options config = MakeConfig(topic, 1);
    // Producing before the consumer starts works because the runner sets auto.offset.reset to
    // earliest: a group without a committed offset begins with the oldest message.
    ProduceAll(topic, values);
    // The handler holds `gate` by reference, so the gate must outlive the last running handler.
    // The tests declare it before the consumer for that reason.
    return RunNewConsumer(
        ctx, config,
        [&gate](const Message&) -> HandlerResult {
          gate.Enter();
          return {true, Status::Ok()};
        },
        workers, TestOptions());
  }

};

// The commit is one past the last marked message, not a list of marks. With offsets 0 to 5 and
// marks at 0 and 2, it is 3: the unmarked m1 is covered by m2's mark and does not come again.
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
  // A single worker makes the handling order, and so the order of values and error lines,
  // predictable.
  auto consumer = RunNewConsumer(ctx, config, handler, 1, TestOptions());
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(first.WaitCount(6, kWait));
  ctx.Cancel();
  // Cancelling only ends the dispatch loop; Close stores the finished offsets, commits them and
  // leaves the group. It must come before the second consumer starts, which relies on that commit
  // and on the partition being free.
  ASSERT_TRUE((*consumer)->Close().ok());
  ASSERT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  EXPECT_EQ(first.values(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5"}));

  std::vector<std::string> lines = log_->Lines();
  EXPECT_EQ(lines.front(), "[DEBUG] [g-resume] run consumer");
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l.find("handler error") != std::string::npos) errors.push_back(l);
  }
  // Only results with an error are logged, whether marked or not. The bracket holds the topic, not
  // the group, and the value's bytes appear in decimal: 'm' is 109 and '1' is 49.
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
  // The same config means the same group, so this consumer resumes from the offset committed
  // above.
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
  // A restart from too early an offset would put an older value first and fail here, even though
  // the count of three was reached.
  EXPECT_EQ(second.values(), (std::vector<std::string>{"m3", "m4", "m5"}));
}

TEST_F(ConsumerTest, ThreeBusyWorkersHoldBackTheFourthMessage) {
  Gate gate;
  StopContext ctx;
  auto consumer = RunGated(ctx, "busy", {"a", "b", "c", "d"}, 3, gate);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(gate.WaitEntered(3, kWait));
  // A negative check needs a little time: the fourth message is fetched long before.
  EXPECT_FALSE(gate.WaitEntered(4, 1s));
  // One finished handler is enough for the waiting message to start; the other two stay held.
  gate.Release(1);
  EXPECT_TRUE(gate.WaitEntered(4, kWait));
  // With the earlier permit this makes four, one per message. A handler left at the gate would
  // hold Close up for close_drain_timeout and keep the dispatch thread from ending.
  gate.Release(3);
  ctx.Cancel();
  ASSERT_TRUE((*consumer)->Close().ok());
  EXPECT_TRUE((*consumer)->WaitDispatchEnded(kWait));
}

TEST_F(ConsumerTest, CancellingWaitsForRunningHandlers) {
  Gate gate;
  StopContext ctx;
  auto consumer = RunGated(ctx, "cancel", {"x", "y"}, 2, gate);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  ASSERT_TRUE(gate.WaitEntered(2, kWait));
  ctx.Cancel();
  // The dispatcher logs this line on leaving its loop, before it waits for the pool to become
  // idle, so it appears while both handlers are still held.
  EXPECT_NE(log_->WaitForLine("[INFO] [g-cancel] kafka consumer stop", 10s), "");
  EXPECT_FALSE((*consumer)->WaitDispatchEnded(500ms));
  gate.Release(1);
  // One handler is still running, and the dispatch thread ends only when the pool is idle.
  EXPECT_FALSE((*consumer)->WaitDispatchEnded(500ms));
  gate.Release(1);
  EXPECT_TRUE((*consumer)->WaitDispatchEnded(kWait));
  EXPECT_TRUE((*consumer)->Close().ok());
}

// The consumer owns its threads: once it is destroyed, the dispatcher and the threads it
// kept (workers, finisher, event poller) are gone, whether or not the stop context was
// cancelled first.
TEST_F(ConsumerTest, DestroyingTheConsumerJoinsItsThreads) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "stop context cancelled first" : "stop context never cancelled");
    const std::string topic = cancel_first ? "join-cancelled" : "join-uncancelled";
    Options config = MakeConfig(topic, 1);
    ProduceAll(topic, {"x"});
    StopContext ctx;
    Seen seen;
    auto consumer = RunNewConsumer(
        ctx, config,
        [&seen](const Message& m) -> HandlerResult {
          seen.Add(m.value);
          return {true, Status::Ok()};
        },
        3, TestOptions());
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
    ASSERT_TRUE(seen.WaitCount(1, kWait));
    EXPECT_EQ(::rampart::testing::ThreadsNamed("kafka-dispatch"), 1);
    EXPECT_EQ(::rampart::testing::ThreadsNamed("kafka-worker"), 3);
    if (cancel_first) ctx.Cancel();
    EXPECT_TRUE((*consumer)->Close().ok());
    consumer->reset();
    for (const char* name : {"kafka-dispatch", "kafka-worker", "kafka-finish", "kafka-events"}) {
      EXPECT_EQ(::rampart::testing::ThreadsNamed(name), 0) << name;
    }
  }
}

// Set once, awaited by the test.
class Event {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A revoke while a handler holds a message: the first consumer's only handler waits at a
// gate, a second member joins the group, and the first consumer's revoke waits for the
// message in hand (a long revoke_drain_timeout, so that only the message's finish or a stop
// ends the wait).
class RevokeDrainTest : public ConsumerTest {
 protected:
  void StartFirst(const std::string& topic) {
    config_ = MakeConfig(topic, 1);
    ProduceAll(topic, {"x"});
    ConsumerOptions options = TestOptions();
    options.revoke_drain_timeout = std::chrono::minutes(10);
    options.close_drain_timeout = 100ms;  // a stop gives the gated handler no time
    options.flush = [this] { drain_started_.Set(); };
    auto consumer = RunNewConsumer(
        ctx_, config_,
        [this](const Message& m) -> HandlerResult {
          seen_.Add(m.value);
          gate_.Enter();
          return {true, Status::Ok()};
        },
        1, options);
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
    first_ = std::move(*consumer);
    ASSERT_TRUE(gate_.WaitEntered(1, kWait));
  }

  // Starts the second member and waits until the first consumer's revoke waits for "x".
  void JoinSecond() {
    auto consumer = RunNewConsumer(
        ctx2_, config_,
        [this](const Message& m) -> HandlerResult {
          seen_.Add(m.value);
          return {true, Status::Ok()};
        },
        1, TestOptions());
    ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
    second_ = std::move(*consumer);
    ASSERT_TRUE(drain_started_.Wait(kWait)) << "the revoke did not wait for the message in hand";
  }

  void TearDown() override {
    gate_.Release(100);
    ctx_.Cancel();
    ctx2_.Cancel();
    // Both dispatchers end before the fixture puts the default logger back.
    for (Consumer* c : {first_.get(), second_.get()}) {
      if (c == nullptr) continue;
      EXPECT_TRUE(c->Close().ok());
      EXPECT_TRUE(c->WaitDispatchEnded(kWait));
    }
    ConsumerTest::TearDown();
  }

  Options config_;
  Gate gate_;
  Seen seen_;
  Event drain_started_;
  StopContext ctx_;
  StopContext ctx2_;
  std::unique_ptr<Consumer> first_;
  std::unique_ptr<Consumer> second_;
};

TEST_F(RevokeDrainTest, RevokeWaitsForTheMessageInHandAndEndsWhenItFinishes) {
  StartFirst("drain");
  JoinSecond();
  const std::string revoke =
      "[INFO] [g-drain] kafka consumer rebalance: {kind: revoke, claimed: {}, released: "
      "{drain: [0]}, current: {}}";
  // A negative check needs a little time: the revoke would be logged at once.
  EXPECT_EQ(log_->WaitForLine(revoke, 1s), "");
  gate_.Release(100);
  EXPECT_NE(log_->WaitForLine(revoke, kWait), "") << "the revoke did not see the finish";
}

TEST_F(RevokeDrainTest, StopEndsTheRevokesWaitForAStuckHandler) {
  StartFirst("drain-stop");
  JoinSecond();
  // The revoke runs inside the dispatcher's poll; the stop must not wait for it to time out.
  auto stopped = std::async(std::launch::async, [this] { first_->StopFetching(); });
  EXPECT_EQ(stopped.wait_for(kWait), std::future_status::ready)
      << "StopFetching waited for the revoke's drain";
  gate_.Release(100);
  stopped.wait();
}

// A start that is refused returns the error text and starts nothing: no handler runs and no
// stop line is logged. In the texts, "{mock}" stands for the mock cluster's address.
struct RefusedStart {
  const char* what;
  std::vector<std::string> brokers;  // "{mock}": the mock cluster
  std::vector<std::string> topics;
  std::vector<std::pair<std::string, std::string>> extra_properties;
  int64_t workers;
  // A trailing space means that a cause must follow, which the test checks by length.
  std::string text_starts_with;
  std::string text_contains;  // empty: only the start is checked
};

std::string WithMock(std::string text, const std::string& mock) {
  // Each search restarts at the beginning, so `mock` must not itself contain the placeholder, or
  // the loop would not end. The 6 is the placeholder's length.
  for (std::size_t at; (at = text.find("{mock}")) != std::string::npos;) text.replace(at, 6, mock);
  return text;
}

TEST_F(ConsumerTest, RefusedStartsGiveTheirTextAndStartNothing) {
  ASSERT_TRUE(cluster_->CreateTopic("bad", 1).ok());
  const std::string kBadWorkers = "kafka worker count must be between 1 and 10000";
  // Each case breaks one thing, since checks run in a fixed order: worker count, settings,
  // brokers, topics, then contact with a broker.
  const std::vector<RefusedStart> cases = {
      {"no broker listens", {"127.0.0.1:1"}, {"t"}, {}, 1, "failed to create kafka consumer: ", ""},
      {"no broker given", {}, {"bad"}, {}, 1, "failed to create kafka consumer: no broker address given",
       ""},
      {"no topic given", {"{mock}"}, {}, {}, 1, "failed to create kafka consumer: no topic to consume",
       ""},
      {"a setting the client refuses", {"{mock}"}, {"bad"}, {{"session.timeout.ms", "soon"}}, 1,
       "invalid consumer config. data: {bootstrap.servers={mock}, group.id=g-bad,",
       "session.timeout.ms=soon}. err: "},
      {"no worker", {"{mock}"}, {"bad"}, {}, 0, kBadWorkers, ""},
      {"negative workers", {"{mock}"}, {"bad"}, {}, -1, kBadWorkers, ""},
      {"too many workers", {"{mock}"}, {"bad"}, {}, 10001, kBadWorkers, ""},
  };
  for (const RefusedStart& c : cases) {
    SCOPED_TRACE(c.what);
    Options config{.group_id = "g-bad", .topic = c.topics};
    for (const auto& b : c.brokers) config.brokers.push_back(WithMock(b, cluster_->bootstraps()));
    ConsumerOptions options = TestOptions();
    // Appended last, so the refused setting closes the dump in the error text, just before the
    // brace.
    for (const auto& p : c.extra_properties) options.properties.push_back(p);
    const std::string starts = WithMock(c.text_starts_with, cluster_->bootstraps());

    StopContext ctx;
    std::atomic<int> calls{0};
    auto consumer = RunNewConsumer(
        ctx, config,
        [&](const Message&) -> HandlerResult {
          ++calls;
          return {};
        },
        c.workers, options);
    ASSERT_FALSE(consumer.has_value());
    const std::string text = consumer.error().message();
    EXPECT_THAT(text, StartsWith(starts));
    EXPECT_THAT(text, HasSubstr(c.text_contains));
    if (starts.back() == ' ') {
      EXPECT_GT(text.size(), starts.size()) << "the cause is missing";
    }
    ctx.Cancel();
    EXPECT_EQ(calls.load(), 0);

    // NewConsumer, which checks no worker count, gives the same text (not retried where it
    // waits for an absent broker).
    if (c.text_starts_with != kBadWorkers && c.brokers != std::vector<std::string>{"127.0.0.1:1"}) {
      auto created = NewConsumer(config, options);
      ASSERT_FALSE(created.has_value());
      EXPECT_THAT(created.error().message(), StartsWith(starts));
      EXPECT_THAT(created.error().message(), HasSubstr(c.text_contains));
    }
  }
  // The dispatch thread logs this line when it is cancelled, and every context above was
  // cancelled, so a thread started by mistake would show up here.
  for (const auto& l : log_->Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("kafka consumer stop")));
}

}  // namespace
}  // namespace rampart::kafka
