#include "kafka/finisher.h"
#include "testing/wait_for.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

// Counts, per item, how often it was released and how often discarded.
struct Tally {
  explicit Tally(int n) : released(n + 1), discarded(n + 1) {}
  std::vector<std::atomic<int>> released, discarded;

  std::unique_ptr<Finisher> MakeFinisher(std::size_t capacity = 32768) {
    return std::make_unique<Finisher>(
        [this](void* p) { released[reinterpret_cast<std::intptr_t>(p)].fetch_add(1); },
        [this](void* p) { discarded[reinterpret_cast<std::intptr_t>(p)].fetch_add(1); },
        "test-finish", capacity);
  }
  int Released() const {
    int n = 0;
    for (const auto& r : released) n += r.load();
    return n;
  }
};

void* AsItem(std::intptr_t i) { return reinterpret_cast<void*>(i); }

using rampart::testing::WaitFor;

TEST(FinisherTest, ReleasesEveryPushedPointerOnceWithoutBeingAsked) {
  constexpr int kThreads = 4, kPerThread = 50000;
  Tally tally(kThreads * kPerThread);
  auto finisher = tally.MakeFinisher();
  std::vector<std::thread> pushers;
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = 1; i <= kPerThread; ++i) {
        void* item = AsItem(t * kPerThread + i);
        while (!finisher->TryPush(item)) std::this_thread::yield();  // full: the thread catches up
      }
    });
  }
  for (auto& p : pushers) p.join();
  ASSERT_TRUE(WaitFor([&] { return tally.Released() == kThreads * kPerThread; }));
  finisher.reset();
  for (int i = 1; i <= kThreads * kPerThread; ++i) {
    ASSERT_EQ(tally.released[i].load(), 1) << i;
    ASSERT_EQ(tally.discarded[i].load(), 0) << i;
  }
}

TEST(FinisherTest, WakesForAPointerAfterAnIdleSpell) {
  Tally tally(2);
  auto finisher = tally.MakeFinisher();
  ASSERT_TRUE(finisher->TryPush(AsItem(1)));
  ASSERT_TRUE(WaitFor([&] { return tally.released[1].load() == 1; }));
  std::this_thread::sleep_for(3 * Finisher::kMaxWait);
  ASSERT_TRUE(finisher->TryPush(AsItem(2)));
  EXPECT_TRUE(WaitFor([&] { return tally.released[2].load() == 1; }));
}

TEST(FinisherTest, FinishReleasesWhatCameBeforeAndLaterPointersAreOnlyDiscarded) {
  Tally tally(4);
  auto finisher = tally.MakeFinisher(2);  // a queue of two
  // Idle long enough that the thread waits the longest between rounds: the two pushed
  // now are left to Finish, which must release them before it returns.
  std::this_thread::sleep_for(6 * Finisher::kMaxWait);
  ASSERT_TRUE(finisher->TryPush(AsItem(1)));
  ASSERT_TRUE(finisher->TryPush(AsItem(2)));
  finisher->Finish();
  EXPECT_EQ(tally.released[1].load(), 1);
  EXPECT_EQ(tally.released[2].load(), 1);
  // After Finish nothing releases: a pointer stays queued until the destructor discards it.
  ASSERT_TRUE(finisher->TryPush(AsItem(3)));
  ASSERT_TRUE(finisher->TryPush(AsItem(4)));
  EXPECT_FALSE(finisher->TryPush(AsItem(4))) << "the queue holds two";
  finisher->Finish();  // later calls do nothing
  std::this_thread::sleep_for(2 * Finisher::kMaxWait);
  EXPECT_EQ(tally.released[3].load() + tally.released[4].load(), 0);
  finisher.reset();
  EXPECT_EQ(tally.discarded[3].load(), 1);
  EXPECT_EQ(tally.discarded[4].load(), 1);
  EXPECT_EQ(tally.discarded[1].load() + tally.discarded[2].load(), 0);
}

TEST(FinisherTest, FlushReleasesAtOnceOnTheCallerButNotAfterFinish) {
  Tally tally(3);
  auto finisher = tally.MakeFinisher();
  std::this_thread::sleep_for(6 * Finisher::kMaxWait);  // the thread's waits are at their longest
  ASSERT_TRUE(finisher->TryPush(AsItem(1)));
  ASSERT_TRUE(finisher->TryPush(AsItem(2)));
  finisher->Flush();
  EXPECT_EQ(tally.released[1].load(), 1);
  EXPECT_EQ(tally.released[2].load(), 1);
  finisher->Finish();
  ASSERT_TRUE(finisher->TryPush(AsItem(3)));
  finisher->Flush();
  EXPECT_EQ(tally.released[3].load(), 0);
  finisher.reset();
  EXPECT_EQ(tally.discarded[3].load(), 1);
}

TEST(FinisherTest, ConcurrentFinishWhilePushingLosesAndDoublesNothing) {
  constexpr int kItems = 100000;
  Tally tally(kItems);
  auto finisher = tally.MakeFinisher(1024);
  std::atomic<int> pushed_by_self{0};
  std::thread pusher([&] {
    for (int i = 1; i <= kItems; ++i) {
      // A full queue: the caller releases the pointer itself, as a handler thread does.
      if (!finisher->TryPush(AsItem(i))) {
        tally.discarded[i].fetch_add(1);
        pushed_by_self.fetch_add(1);
      }
    }
  });
  std::this_thread::sleep_for(5ms);
  std::thread a([&] { finisher->Finish(); });
  std::thread b([&] { finisher->Finish(); });
  a.join();
  b.join();
  pusher.join();
  finisher.reset();
  for (int i = 1; i <= kItems; ++i) {
    ASSERT_EQ(tally.released[i].load() + tally.discarded[i].load(), 1) << i;
  }
}

}  // namespace
}  // namespace rampart::kafka
