/*
 * Checks the reset parser on sample log lines, then drives OffsetResets with client lines and
 * statistics and compares the captured log and the counters. The counters live in the shared
 * default metrics registry and are not cleared between tests, so the tests that read them use
 * topic names of their own. The fixture swaps the global logger for a capturing one around each
 * test.
 */
#include "kafka/offset_reset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kafka/logger.h"
#include "testing/capturing_logger.h"
#include "metrics/metrics.h"

namespace rampart::kafka {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// `want` is empty for a line that must not be taken for a reset.
struct LineCase {
  const char* text;
  std::optional<OffsetResetLine> want;
};

// The cases cover the shapes the parser tells apart: a known new offset, a target still to be
// resolved, a line without a broker, a logical lost position, an unrelated message that mentions
// offsets, a partition that is not a number, and empty text.
TEST(ParseOffsetResetLineTest, ReadsWhatLibrdkafkaWrites) {
  const LineCase cases[] = {
      // 2.0.2 with the partition's start known from the failed fetch.
      {"[thrd:main]: logins [3]: offset reset (at offset 1200, broker 1) to cached BEGINNING offset 5400: "
       "fetch failed due to requested offset not available on the broker: Broker: Offset out of range",
       OffsetResetLine{"logins", 3, 1200, 5400, "BEGINNING"}},
      // The start still to be asked of the broker.
      {"[thrd:main]: a.b-c_d [12]: offset reset (at offset 77, broker 2) to BEGINNING: fetch failed due to "
       "requested offset not available on the broker: Broker: Offset out of range",
       OffsetResetLine{"a.b-c_d", 12, 77, std::nullopt, "BEGINNING"}},
      {"[thrd:main]: logins [0]: offset reset (at offset 9) to END: reason: Broker: Offset out of range",
       OffsetResetLine{"logins", 0, 9, std::nullopt, "END"}},
      // A logical position: nothing to count from.
      {"[thrd:main]: logins [1]: offset reset (at offset INVALID, broker 1) to offset 300: x: y",
       OffsetResetLine{"logins", 1, std::nullopt, 300, "offset"}},
      {"[thrd:main]: logins [1]: Fetch backoff for 500ms: Broker: Offset out of range", std::nullopt},
      {"[thrd:main]: logins [x]: offset reset (at offset 1, broker 1) to BEGINNING: r", std::nullopt},
      {"", std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<OffsetResetLine> got = ParseOffsetResetLine(c.text);
    // Must be an ASSERT: the comparisons below dereference both optionals, and this guarantees
    // that either both hold a value or neither does.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->topic, c.want->topic);
    EXPECT_EQ(got->partition, c.want->partition);
    EXPECT_EQ(got->lost, c.want->lost);
    EXPECT_EQ(got->next, c.want->next);
    EXPECT_EQ(got->target, c.want->target);
  }
}

class OffsetResetsTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(log_); }
  // The logger is global, so the default one is put back; otherwise later tests in the same
  // process would go on writing into this fixture's logger.
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  // Finds the counter by name and labels, so it reads the one the code under test incremented. A
  // pair not registered before is created here and reads 0.
  static uint64_t Count(const char* name, const std::string& topic, int partition) {
    return metrics::Metrics::Default()
        .GetCounter(name, "", {{"topic", topic}, {"partition", std::to_string(partition)}})
        .Value();
  }

  // GoogleTest builds a new fixture for each test, so every test starts with no captured lines.
  std::shared_ptr<rampart::testing::CapturingLogger> log_ = std::make_shared<rampart::testing::CapturingLogger>();
};

// A line with a cached offset needs no statistics: 5400 - 1200 = 4200 messages are reported and
// counted during the OnClientLine call itself.
TEST_F(OffsetResetsTest, KnownNewPositionIsReportedAtOnce) {
  OffsetResets resets("grp");
  EXPECT_TRUE(resets.OnClientLine("[thrd:main]: known [2]: offset reset (at offset 1200, broker 1) to cached "
                                  "BEGINNING offset 5400: fetch failed: Broker: Offset out of range"));
  EXPECT_THAT(log_->Lines(),
              ElementsAre("[ERROR] [grp] kafka offset reset on known [2]: position 1200 no longer held, "
                          "continuing at 5400: 4200 messages skipped"));
  EXPECT_EQ(Count("rampart_kafka_offsets_skipped_total", "known", 2), 4200u);
  EXPECT_EQ(Count("rampart_kafka_offset_resets_total", "known", 2), 1u);
  EXPECT_THAT(metrics::Metrics::Default().RenderText(),
              HasSubstr("rampart_kafka_offsets_skipped_total{topic=\"known\",partition=\"2\"} 4200\n"));
}

// Both lines lack a new offset, so they are accepted but nothing is logged until OnStats. The two
// partitions resolve in different calls, which shows that one waiting entry does not hold back
// another.
TEST_F(OffsetResetsTest, AskedPositionIsReportedFromTheNextStatistics) {
  OffsetResets resets("grp");
  EXPECT_TRUE(resets.OnClientLine("[thrd:main]: asked [0]: offset reset (at offset 10, broker 1) to BEGINNING: r"));
  EXPECT_TRUE(resets.OnClientLine("[thrd:main]: asked [1]: offset reset (at offset 50, broker 1) to END: r"));
  EXPECT_FALSE(resets.OnClientLine("[thrd:main]: asked [0]: something else"));
  EXPECT_TRUE(log_->Lines().empty());

  // The start of partition 0 is not known yet: it waits; partition 1's end is.
  resets.OnStats({{.topic = "asked", .partition = 0}, {.topic = "asked", .partition = 1, .hi_offset = 80}});
  // For END the high watermark is the new position: 80 - 50 = 30 skipped.
  EXPECT_THAT(log_->Lines(), ElementsAre("[ERROR] [grp] kafka offset reset on asked [1]: position 50 no longer "
                                         "held, continuing at 80: 30 messages skipped"));
  // For BEGINNING the low offset counts and the high one is ignored: 25 - 10 = 15 skipped. The
  // next call finds no waiting entry, so its low offset of 40 adds neither a line nor a count.
  resets.OnStats({{.topic = "asked", .partition = 0, .lo_offset = 25, .hi_offset = 90}});
  resets.OnStats({{.topic = "asked", .partition = 0, .lo_offset = 40, .hi_offset = 90}});  // reported once
  EXPECT_EQ(log_->Lines().size(), 2u);
  EXPECT_EQ(log_->Lines()[1], "[ERROR] [grp] kafka offset reset on asked [0]: position 10 no longer held, "
                              "continuing at 25: 15 messages skipped");
  EXPECT_EQ(Count("rampart_kafka_offsets_skipped_total", "asked", 0), 15u);
  EXPECT_EQ(Count("rampart_kafka_offset_resets_total", "asked", 0), 1u);
}

// Moving from 900 to 0 must count 0, since a negative difference cast to the counter's unsigned
// type would become a huge increment. With an INVALID lost position there is nothing to subtract
// from, so that also counts 0. Both still count as resets.
TEST_F(OffsetResetsTest, NothingSkippedWhenThePositionMovesBack) {
  OffsetResets resets("grp");
  resets.OnClientLine("[thrd:main]: back [0]: offset reset (at offset 900, broker 1) to cached BEGINNING offset 0: r");
  resets.OnClientLine("[thrd:main]: back [1]: offset reset (at offset INVALID, broker 1) to cached BEGINNING offset 7: r");
  EXPECT_THAT(log_->Lines(),
              ElementsAre(HasSubstr("position 900 no longer held, continuing at 0: 0 messages skipped"),
                          HasSubstr("position unknown no longer held, continuing at 7: 0 messages skipped")));
  EXPECT_EQ(Count("rampart_kafka_offsets_skipped_total", "back", 0), 0u);
  EXPECT_EQ(Count("rampart_kafka_offset_resets_total", "back", 0), 1u);
  EXPECT_EQ(Count("rampart_kafka_offset_resets_total", "back", 1), 1u);
}

// No reset line is fed in: listing the partition in the statistics must be enough for both series
// to appear in the rendered text.
TEST_F(OffsetResetsTest, StatisticsRegisterTheCountersAtZero) {
  OffsetResets resets("grp");
  resets.OnStats({{.topic = "quiet", .partition = 4}});
  const std::string text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("rampart_kafka_offsets_skipped_total{topic=\"quiet\",partition=\"4\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("rampart_kafka_offset_resets_total{topic=\"quiet\",partition=\"4\"} 0\n"));
}

}  // namespace
}  // namespace rampart::kafka
