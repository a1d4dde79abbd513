/*
 * Compares the rendered text in full and checks that updates from several threads add up. Each
 * test builds its own registry instead of using Default(), so values start from zero.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace rampart::metrics {
namespace {

TEST(MetricsTest, RendersCountersAndHistogramsInTextFormat) {
  Metrics m;
  m.GetCounter("t_mails_total", "Mails.", {{"outcome", "relayed"}}).Inc(2);
  // The same name and labels reach the same counter, giving 2 + 1 = 3, and the first help text
  // stays.
  m.GetCounter("t_mails_total", "ignored", {{"outcome", "relayed"}}).Inc();
  // Registered but not incremented, it still renders, with 0.
  m.GetCounter("t_mails_total", "", {{"outcome", "fa\"il\n"}});
  Histogram& h = m.GetHistogram("t_seconds", "Latency.", {0.1, 1}, {{"m", "x"}});
  h.Observe(0.05);
  // Equal to the bound, so it counts under le="0.1"; the 5 below shows up only in +Inf.
  h.Observe(0.1);
  h.Observe(5);
  EXPECT_EQ(m.RenderText(),
            "# HELP t_mails_total Mails.\n"
            "# TYPE t_mails_total counter\n"
            "t_mails_total{outcome=\"fa\\\"il\\n\"} 0\n"
            "t_mails_total{outcome=\"relayed\"} 3\n"
            "# HELP t_seconds Latency.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{m=\"x\",le=\"0.1\"} 2\n"
            "t_seconds_bucket{m=\"x\",le=\"1\"} 2\n"
            "t_seconds_bucket{m=\"x\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{m=\"x\"} 5.15\n"
            "t_seconds_count{m=\"x\"} 3\n");
}

TEST(MetricsTest, ConcurrentUpdatesAreNotLost) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The threads also race to register. 0.5 is exact in binary, so 80000 additions give exactly
    // 40000.
    threads.emplace_back([&m] {
      Counter& c = m.GetCounter("c_total", "c");
      Histogram& h = m.GetHistogram("h", "h", {1});
      for (int i = 0; i < 10000; ++i) {
        c.Inc();
        h.Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.GetCounter("c_total", "c").Value(), 80000u);
  EXPECT_EQ(m.GetHistogram("h", "h", {1}).Count(), 80000u);
  EXPECT_DOUBLE_EQ(m.GetHistogram("h", "h", {1}).Sum(), 40000.0);
}

}  // namespace
}  // namespace rampart::metrics
