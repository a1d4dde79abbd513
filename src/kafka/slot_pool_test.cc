#include "kafka/slot_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kafka/rebalance.h"
#include "testing/wait_for.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

void* AsItem(std::intptr_t i) { return reinterpret_cast<void*>(i); }
std::intptr_t Number(void* item) { return reinterpret_cast<std::intptr_t>(item); }
void Ignore(void*) {}

void Submit(SlotPool& pool, std::initializer_list<std::intptr_t> numbers) {
  std::vector<void*> items;
  for (std::intptr_t n : numbers) items.push_back(AsItem(n));
  pool.Submit(items);
}

using rampart::testing::WaitFor;

// Tasks that block until released, counting the items that started and when.
struct BlockingTasks {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // GUARDED_BY(mu)
  std::vector<std::intptr_t> started;  // GUARDED_BY(mu)
  std::vector<std::chrono::steady_clock::time_point> started_at;  // GUARDED_BY(mu)

  SlotPool::Task Task() {
    return [this](std::span<void* const> items) {
      for (void* item : items) {
        std::unique_lock lock(mu);
        started.push_back(Number(item));
        started_at.push_back(std::chrono::steady_clock::now());
        const std::size_t mine = started.size();
        cv.wait(lock, [&] { return static_cast<std::size_t>(released) >= mine; });
      }
    };
  }
  std::size_t Started() {
    std::lock_guard lock(mu);
    return started.size();
  }
  void Release(int n) {
    {
      std::lock_guard lock(mu);
      released += n;
    }
    cv.notify_all();
  }
};

TEST(SlotPoolTest, NeverHoldsMoreItemsThanSlotsAndRunsEveryItemOnce) {
  constexpr int kSlots = 4;
  constexpr int kItems = 20000;
  std::atomic<int> now{0}, peak{0};
  std::vector<std::atomic<int>> runs(kItems + 1);
  {
    SlotPool pool(
        kSlots,
        [&](std::span<void* const> items) {
          const int n = now.fetch_add(1) + 1;
          int p = peak.load();
          while (n > p && !peak.compare_exchange_weak(p, n)) {
          }
          for (void* item : items) runs[static_cast<std::size_t>(Number(item))].fetch_add(1);
          now.fetch_sub(1);
        },
        Ignore, 256);
    std::vector<void*> batch;
    for (int i = 1; i <= kItems; ++i) {
      batch.push_back(AsItem(i));
      if (batch.size() == 64 || i == kItems) {
        pool.Submit(batch);
        batch.clear();
      }
    }
    pool.WaitIdle();
    EXPECT_EQ(pool.running(), 0);
    EXPECT_EQ(pool.queued(), 0u);
  }
  for (int i = 1; i <= kItems; ++i) {
    ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
  }
  EXPECT_LE(peak.load(), kSlots);
}

TEST(SlotPoolTest, OneSlotRunsInSubmissionOrder) {
  std::vector<std::intptr_t> order;  // One slot: tasks never overlap.
  SlotPool pool(
      1,
      [&](std::span<void* const> items) {
        for (void* item : items) order.push_back(Number(item));
      },
      Ignore, 16);
  for (int i = 1; i <= 1000; ++i) Submit(pool, {i});
  pool.WaitIdle();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i + 1);
}

TEST(SlotPoolTest, WaitIdleTimesOutWhileATaskRuns) {
  BlockingTasks tasks;
  SlotPool pool(2, tasks.Task(), Ignore, 16);
  Submit(pool, {1});
  ASSERT_TRUE(WaitFor([&] { return tasks.Started() == 1; }));
  EXPECT_FALSE(pool.WaitIdle(200ms));
  EXPECT_EQ(pool.running(), 1);
  tasks.Release(1);
  EXPECT_TRUE(pool.WaitIdle(30s));
}

TEST(SlotPoolTest, SleepingWorkersWakeForLateItems) {
  std::atomic<int> done{0};
  SlotPool pool(
      3, [&](std::span<void* const> items) { done.fetch_add(static_cast<int>(items.size())); },
      Ignore, 16);
  for (int i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(20ms);  // Long enough for workers to go to sleep.
    Submit(pool, {i});
  }
  EXPECT_TRUE(pool.WaitIdle(30s));
  EXPECT_EQ(done.load(), 5);
}

// Few items wake few workers; when the awake one blocks, the dispatcher's rounds must still
// bring the others in, one item each, and an item beyond the slots waits for a free one.
TEST(SlotPoolTest, BlockedTasksDoNotHoldTheQueueUp) {
  BlockingTasks tasks;
  SlotPool pool(3, tasks.Task(), Ignore, 16);
  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {  // the one thread that submits and checks
    Submit(pool, {1, 2, 3, 4});
    while (!stop.load()) {
      pool.WakeIfWaiting();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_TRUE(WaitFor([&] { return tasks.Started() == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tasks.Started(), 3u);  // all three slots are held
  EXPECT_EQ(pool.queued(), 1u);
  tasks.Release(1);
  EXPECT_TRUE(WaitFor([&] { return tasks.Started() == 4; }));
  tasks.Release(3);
  EXPECT_TRUE(pool.WaitIdle(30s));
  stop.store(true);
  dispatcher.join();
  std::vector<std::intptr_t> started = tasks.started;
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::intptr_t>{1, 2, 3, 4}));
}

// A second item behind a busy worker wakes nobody until it has waited kWakeAfter: a burst
// goes to the awake worker first instead of waking every sleeping one.
TEST(SlotPoolTest, AWaitingItemWakesAnotherWorkerOnlyAfterWaiting) {
  BlockingTasks tasks;
  SlotPool pool(2, tasks.Task(), Ignore, 16);
  std::this_thread::sleep_for(50ms);  // Long enough for both workers to go to sleep.
  const auto submitted = std::chrono::steady_clock::now();
  Submit(pool, {1, 2});  // one per slot: the first worker takes one, the other stays queued
  // The second starts while the first still blocks, so it was left in the queue for the
  // other worker. Whoever wakes that one (the first worker as it takes its item, or a
  // dispatch round) may do so only once the item has waited: under load the first
  // worker's own wake can take that long already.
  EXPECT_TRUE(WaitFor([&] {
    pool.WakeIfWaiting();
    return tasks.Started() == 2;
  }));
  tasks.Release(2);
  EXPECT_TRUE(pool.WaitIdle(30s));
  EXPECT_GE(tasks.started_at[1] - submitted, SlotPool::kWakeAfter);
}

TEST(SlotPoolTest, SubmitWaitsWhileTheQueueIsFull) {
  BlockingTasks tasks;
  SlotPool pool(1, tasks.Task(), Ignore, 2);
  Submit(pool, {1});
  ASSERT_TRUE(WaitFor([&] { return tasks.Started() == 1; }));
  Submit(pool, {2, 3});  // fills the queue
  std::atomic<bool> returned{false};
  std::thread submitter([&] {
    Submit(pool, {4});
    returned.store(true);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(pool.queued(), 2u);
  tasks.Release(4);
  submitter.join();
  EXPECT_TRUE(pool.WaitIdle(30s));
  EXPECT_EQ(tasks.started, (std::vector<std::intptr_t>{1, 2, 3, 4}));
}

// What no worker has taken can be taken back (a stop drops it) or is discarded with the
// pool; it never runs.
TEST(SlotPoolTest, QueuedItemsAreTakenBackOrDiscardedNeverRun) {
  BlockingTasks tasks;
  std::vector<std::intptr_t> discarded;
  std::thread releaser;
  {
    SlotPool pool(1, tasks.Task(), [&](void* item) { discarded.push_back(Number(item)); }, 16);
    Submit(pool, {1});
    ASSERT_TRUE(WaitFor([&] { return tasks.Started() == 1; }));
    Submit(pool, {2, 3, 4});
    std::vector<void*> taken = pool.TakeQueued();
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(Number(taken[0]), 2);
    EXPECT_EQ(Number(taken[2]), 4);
    EXPECT_EQ(pool.queued(), 0u);
    Submit(pool, {5, 6});
    // The pool goes while 5 and 6 wait: the running task ends first, the rest is discarded.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      tasks.Release(1);
    });
  }
  releaser.join();
  EXPECT_EQ(tasks.started, (std::vector<std::intptr_t>{1}));
  EXPECT_EQ(discarded, (std::vector<std::intptr_t>{5, 6}));
}

TEST(RebalanceTest, FormatsClaimedReleasedAndCurrent) {
  TopicPartitions before = {{"logins", {0, 1, 2}}};
  TopicPartitions after = {{"logins", {1, 2, 3}}, {"other", {0}}};
  RebalanceNote note{"assign", Minus(after, before), Minus(before, after), after};
  EXPECT_EQ(FormatRebalance(note),
            "{kind: assign, claimed: {logins: [3], other: [0]}, released: {logins: [0]}, "
            "current: {logins: [1 2 3], other: [0]}}");
  EXPECT_EQ(FormatRebalance({"revoke", {}, before, {}}),
            "{kind: revoke, claimed: {}, released: {logins: [0 1 2]}, current: {}}");
}

TEST(RebalanceTest, PlusMergesSortedWithoutDuplicates) {
  TopicPartitions held = {{"logins", {0, 2}}};
  EXPECT_EQ(Plus(held, {{"logins", {3, 1, 2}}, {"other", {0}}}),
            (TopicPartitions{{"logins", {0, 1, 2, 3}}, {"other", {0}}}));
  EXPECT_EQ(Plus({}, held), held);
}

TEST(RebalanceTest, DecimalBytesWritesUnsignedValues) {
  EXPECT_EQ(DecimalBytes(""), "[]");
  EXPECT_EQ(DecimalBytes("{\"a\":1}"), "[123 34 97 34 58 49 125]");
  EXPECT_EQ(DecimalBytes(std::string_view("\xff\x00", 2)), "[255 0]");
}

}  // namespace
}  // namespace rampart::kafka
