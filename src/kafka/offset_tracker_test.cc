/*
 * Tests the commit rule on a single partition step by step, then under concurrent finishes, and
 * then the waiting side of the tracker. The table cases feed begun offsets and finishes to one
 * PartitionOffsets and compare the committable offset after each step. The threaded tests share
 * one tracker between finishing threads and either a watcher or a waiter, and hold whichever way
 * the threads interleave.
 */
#include "kafka/offset_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace rampart::kafka {
namespace {

// One finish and the committable offset expected right after it; -1 means that no marked message
// has left the front of the window yet.
struct Step {
  int64_t offset;
  bool mark;
  int64_t want;  // committable after the step
};

TEST(PartitionOffsetsTest, CommitsOnlyTheFinishedPrefix) {
  struct Case {
    const char* name;
    std::vector<int64_t> begun;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"in order", {10, 11, 12}, {{10, true, 11}, {11, true, 12}, {12, true, 13}}},
      {"last first", {10, 11, 12}, {{12, true, -1}, {11, true, -1}, {10, true, 13}}},
      {"middle hole", {10, 11, 12}, {{10, true, 11}, {12, true, 11}, {11, true, 13}}},
      {"gaps in offsets", {5, 9, 20}, {{9, true, -1}, {5, true, 10}, {20, true, 21}}},
      {"unmarked tail is not passed", {0, 1, 2}, {{0, true, 1}, {1, false, 1}, {2, false, 1}}},
      {"unmarked inside is passed", {0, 1, 2}, {{1, false, -1}, {0, true, 1}, {2, true, 3}}},
      {"unknown and repeated finishes", {0, 1}, {{7, true, -1}, {1, true, -1}, {1, true, -1}, {0, true, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so no offset or commit position carries over from the case before.
    PartitionOffsets p;
    for (int64_t o : c.begun) p.Begin(o);
    for (const Step& s : c.steps) {
      p.Finish(s.offset, s.mark);
      EXPECT_EQ(p.committable(), s.want) << "after finishing " << s.offset;
    }
  }
}

TEST(PartitionOffsetsTest, ResetForgetsWhatIsInHand) {
  PartitionOffsets p;
  p.Begin(1);
  p.Begin(2);
  p.Finish(1, true);
  EXPECT_EQ(p.unfinished(), 1u);
  p.Reset();
  // Offset 2 was still in hand, so the zero comes from Reset dropping it and not from a finish.
  EXPECT_EQ(p.unfinished(), 0u);
  EXPECT_EQ(p.committable(), -1);
  p.Finish(2, true);  // a late finish of the revoked partition
  EXPECT_EQ(p.committable(), -1);
  p.Begin(2);  // delivered again to us
  p.Finish(2, true);
  EXPECT_EQ(p.committable(), 3);
}

// Workers finish messages of two partitions in random order, as handlers and the log
// service's acknowledgements do; a watcher checks all the while that no partition's
// committable offset passes a message that is not finished yet.
TEST(OffsetTrackerTest, OutOfOrderWorkersNeverCommitPastAnUnfinishedMessage) {
  constexpr int kMessages = 20000;
  constexpr int kWorkers = 8;
  OffsetTracker tracker;
  PartitionOffsets* parts[2] = {&tracker.Partition("t", 0), &tracker.Partition("t", 1)};
  // One flag per message of both partitions: partition p, offset o is at p * kMessages + o, so
  // index 20005 is offset 5 of partition 1.
  std::vector<std::atomic<bool>> finished(2 * kMessages);
  for (int i = 0; i < kMessages; ++i) {
    parts[0]->Begin(i);
    parts[1]->Begin(i);
  }
  std::vector<int> order(2 * kMessages);
  for (int i = 0; i < 2 * kMessages; ++i) order[i] = i;
  // The fixed seed gives the same finishing order on each run with the same library; only the
  // thread timing varies.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::atomic<int> next{0};
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::thread watcher([&] {
    while (!done.load()) {
      for (int p = 0; p < 2; ++p) {
        const int64_t c = parts[p]->committable();
        // Every message below the committable offset must have been finished already.
        for (int64_t o = std::max<int64_t>(0, c - 64); o < c; ++o) {
          if (!finished[p * kMessages + o].load()) violations.fetch_add(1);
        }
      }
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, so every message is finished once, and a
      // worker leaves when it draws 40000 or more.
      for (int i; (i = next.fetch_add(1)) < 2 * kMessages;) {
        const int p = order[i] / kMessages, o = order[i] % kMessages;
        // The flag must be set before Finish. The other way round, the watcher could see the
        // offset move past a message whose flag is still false and count a violation that never
        // happened.
        finished[order[i]].store(true);
        parts[p]->Finish(o, true);
      }
    });
  }
  for (auto& t : workers) t.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(violations.load(), 0);
  // The last offset is 19999 and the committable one is one past it, so a full run ends at 20000.
  EXPECT_EQ(parts[0]->committable(), kMessages);
  EXPECT_EQ(parts[1]->committable(), kMessages);
  EXPECT_EQ(tracker.Pending().unfinished, 0u);

  int changed = 0;
  tracker.ForEachChanged([&](const std::string& topic, int32_t partition, int64_t offset) {
    EXPECT_EQ(topic, "t");
    EXPECT_EQ(offset, kMessages) << partition;
    ++changed;
  });
  EXPECT_EQ(changed, 2);
  // The first pass cleared the changed flags as it took the offsets, so this one must not call the
  // lambda at all.
  tracker.ForEachChanged([&](const std::string&, int32_t, int64_t) { ++changed; });
  EXPECT_EQ(changed, 2);  // nothing moved since
}

using Keys = std::vector<std::pair<std::string, int32_t>>;

TEST(OffsetTrackerTest, WaitFinishedWakesWhenTheLastMessageInHandFinishes) {
  OffsetTracker tracker;
  PartitionOffsets& p0 = tracker.Partition("t", 0);
  PartitionOffsets& p1 = tracker.Partition("t", 1);
  p0.Begin(std::vector<int64_t>{1, 2}, PartitionOffsets::Clock::now());
  p1.Begin(7);
  // Finished out of order and across partitions, by another thread; only the last finish
  // leaves nothing in hand. The deadline is far: only a wake-up ends the wait in time.
  std::thread finisher([&] {
    p0.Finish(2, true);
    p1.Finish(7, true);
    p0.Finish(1, true);
  });
  // The finisher may be done before the wait begins; then the first check already finds nothing in
  // hand and the call returns true without sleeping.
  EXPECT_TRUE(tracker.WaitFinished(Keys{{"t", 0}, {"t", 1}},
                                   std::chrono::steady_clock::now() + std::chrono::hours(1)));
  finisher.join();
  EXPECT_EQ(tracker.Unfinished(Keys{{"t", 0}, {"t", 1}}), 0u);
}

TEST(OffsetTrackerTest, WaitFinishedEndsAtTheDeadlineOrAtStopWaits) {
  OffsetTracker tracker;
  tracker.Partition("t", 0).Begin(1);
  tracker.Partition("t", 1).Begin(1);
  tracker.Partition("t", 1).Finish(1, true);
  const Keys held{{"t", 0}};
  // Partition 0 of "u" was never created and counts as zero, and the only message of "t" 1 is
  // finished, so even a deadline of now gives true.
  EXPECT_TRUE(tracker.WaitFinished(Keys{{"t", 1}, {"u", 0}}, std::chrono::steady_clock::now()))
      << "nothing in hand there: no wait";
  EXPECT_FALSE(tracker.WaitFinished(held, std::chrono::steady_clock::now()));

  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  std::thread stopper([&] { tracker.StopWaits(); });
  // Offset 1 is still in hand, so the result is false whether the stop comes before or during the
  // wait; the stop flag stays set, so an early stop is not missed.
  EXPECT_FALSE(tracker.WaitFinished(held, far));
  stopper.join();
  EXPECT_FALSE(tracker.WaitFinished(held, far)) << "after StopWaits no wait blocks";
}

}  // namespace
}  // namespace rampart::kafka
