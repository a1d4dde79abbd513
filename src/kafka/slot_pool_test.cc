#include "kafka/slot_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kafka/rebalance.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

void* AsItem(std::intptr_t i) { return reinterpret_cast<void*>(i); }

TEST(SlotPoolTest, NeverRunsMoreTasksThanSlotsAndRunsEveryItem) {
  constexpr int kSlots = 4;
  constexpr int kItems = 20000;
  std::atomic<int> now{0}, peak{0}, done{0};
  {
    SlotPool pool(kSlots, [&](void*) {
      int n = now.fetch_add(1) + 1;
      int p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      now.fetch_sub(1);
      done.fetch_add(1);
    });
    for (int i = 1; i <= kItems; ++i) pool.Submit(AsItem(i));
    pool.WaitIdle();
    EXPECT_EQ(pool.running(), 0);
  }
  EXPECT_EQ(done.load(), kItems);
  EXPECT_LE(peak.load(), kSlots);
}

TEST(SlotPoolTest, OneSlotRunsInSubmissionOrder) {
  std::vector<std::intptr_t> order;  // One slot: tasks never overlap.
  SlotPool pool(1, [&](void* item) { order.push_back(reinterpret_cast<std::intptr_t>(item)); });
  for (int i = 1; i <= 1000; ++i) pool.Submit(AsItem(i));
  pool.WaitIdle();
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(order[i], i + 1);
}

TEST(SlotPoolTest, WaitIdleTimesOutWhileATaskRuns) {
  std::atomic<bool> release{false};
  SlotPool pool(2, [&](void*) {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  pool.Submit(AsItem(1));
  EXPECT_FALSE(pool.WaitIdle(200ms));
  EXPECT_EQ(pool.running(), 1);
  release.store(true);
  EXPECT_TRUE(pool.WaitIdle(30s));
}

TEST(SlotPoolTest, SleepingWorkersWakeForLateItems) {
  std::atomic<int> done{0};
  SlotPool pool(3, [&](void*) { done.fetch_add(1); });
  for (int i = 1; i <= 5; ++i) {
    std::this_thread::sleep_for(20ms);  // Long enough for workers to go to sleep.
    pool.Submit(AsItem(i));
  }
  EXPECT_TRUE(pool.WaitIdle(30s));
  EXPECT_EQ(done.load(), 5);
}

// Submit waits a little for a spinning worker before it wakes a sleeping one; when the
// spinning one stays busy, the sleeping one must still get the item.
TEST(SlotPoolTest, SleepingWorkerTakesTheItemWhileTheAwakeOneStaysBusy) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  SlotPool pool(2, [&](void*) {
    started.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  std::atomic<bool> other_slept{false}, submitted{false};
  std::thread dispatcher([&] {  // the one thread that submits
    pool.Submit(AsItem(1));
    // The other worker goes to sleep.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((pool.running() != 1 || pool.free_awake() != 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    other_slept.store(pool.free_awake() == 0);
    pool.Submit(AsItem(2));
    submitted.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(pool.running(), 2);
  release.store(true);
  dispatcher.join();
  EXPECT_TRUE(other_slept.load());
  EXPECT_TRUE(submitted.load());
  EXPECT_TRUE(pool.WaitIdle(30s));
}

// The dispatcher takes as many messages at once as free_awake() says: a busy worker
// counted there would leave a message waiting in its hand.
TEST(SlotPoolTest, FreeAwakeCountsNeitherBusyNorSleepingWorkers) {
  constexpr int kSlots = 4;
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  SlotPool pool(kSlots, [&](void*) {
    started.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  // Idle workers go to sleep.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.free_awake() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pool.free_awake(), 0);
  // Every worker awake and busy.
  for (int i = 1; i <= kSlots; ++i) pool.Submit(AsItem(i));
  while (started.load() < kSlots) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.running(), kSlots);
  EXPECT_EQ(pool.free_awake(), 0);
  release.store(true);
  EXPECT_TRUE(pool.WaitIdle(30s));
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
