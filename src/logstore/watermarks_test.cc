#include "logstore/watermarks.h"

#include <gtest/gtest.h>

#include <vector>

namespace rampart::logstore {
namespace {

struct Step {
  BudgetUse use;
  bool paused;  // the answer wanted after the step
};

TEST(WatermarksTest, PausesAboveTheHighMarkAndResumesAtTheLowMark) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // High mark 800, low mark 400.
  const std::vector<Case> cases = {
      {"below the high mark: runs", {{{0, false}, false}, {{800, false}, false}}},
      {"past the high mark: pauses", {{{801, false}, true}}},
      {"a waiting send pauses at any use", {{{10, true}, true}, {{10, false}, false}}},
      {"between the marks: stays as it was",
       {{{700, false}, false}, {{900, false}, true}, {{700, false}, true}, {{401, false}, true}}},
      {"at the low mark: resumes", {{{900, false}, true}, {{400, false}, false}}},
      {"a waiting send holds the pause below the low mark",
       {{{900, true}, true}, {{100, true}, true}, {{100, false}, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watermarks w(800, 400);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.Paused(c.steps[i].use), c.steps[i].paused) << "step " << i;
    }
  }
}

// A budget that the service drains a little slower than the handlers fill it hovers around
// the high mark; a single threshold would pause and resume at every accepted batch.
TEST(WatermarksTest, SlowlyDrainingBudgetPausesOnceAndResumesOnce) {
  Watermarks w = Watermarks::ForBudget(1000, 200);
  ASSERT_EQ(w.high(), 800);
  ASSERT_EQ(w.low(), 400);
  int64_t used = 0;
  bool paused = false;
  int pauses = 0;
  int resumes = 0;
  for (int round = 0; round < 200; ++round) {
    if (!paused) used += 30;  // fetching: the handlers add records
    used -= 5;                // the service accepts a little
    if (used < 0) used = 0;
    const bool now = w.Paused({used, false});
    if (now && !paused) ++pauses;
    if (!now && paused) ++resumes;
    paused = now;
    if (resumes == 1) break;
  }
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
  EXPECT_LE(used, 400);
}

TEST(WatermarksTest, BudgetMarksFollowTheHeadroom) {
  struct Case {
    int64_t total, headroom, high, low;
  };
  const std::vector<Case> cases = {
      {100 << 20, 8 << 20, 92 << 20, 46 << 20},  // the default budget
      {64 << 10, 16 << 10, 48 << 10, 24 << 10},
      {1, 0, 1, 0},
  };
  for (const Case& c : cases) {
    const Watermarks w = Watermarks::ForBudget(c.total, c.headroom);
    EXPECT_EQ(w.high(), c.high) << c.total;
    EXPECT_EQ(w.low(), c.low) << c.total;
  }
}

}  // namespace
}  // namespace rampart::logstore
