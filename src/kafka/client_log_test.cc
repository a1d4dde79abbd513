#include "kafka/client_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "kafka/logger.h"
#include "testing/capturing_logger.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class ClientLogTest : public ::testing::Test {
 protected:
  // ClientLog fetches its logger through Log() at each write, so the capture must be installed
  // before a test sends its first line.
  void SetUp() override { SetLogger(log_); }
  // Without this, later tests in the same process would go on writing into this test's capture.
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  std::shared_ptr<rampart::testing::CapturingLogger> log_ = std::make_shared<rampart::testing::CapturingLogger>();
  ClientLog::Clock::time_point t0_ = ClientLog::Clock::now();
};

TEST_F(ClientLogTest, EachLevelGoesToItsOwn) {
  struct Case {
    int syslog;
    const char* tag;
  };
  const Case cases[] = {{0, "[ERROR]"}, {3, "[ERROR]"}, {4, "[ERROR]"}, {5, "[INFO]"}, {6, "[INFO]"}, {7, "[DEBUG]"}};
  ClientLog client("grp");
  // Every case has a facility of its own, so the limit per kind plays no part here.
  for (const Case& c : cases) client.Line(c.syslog, "FAC" + std::to_string(c.syslog), "text", t0_);
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::string(cases[i].tag) + " [grp] kafka client FAC" + std::to_string(cases[i].syslog) +
                            ": text");
  }
}

TEST_F(ClientLogTest, EachKindIsLimitedAndTheRestCounted) {
  ClientLog client("grp");
  // Fifteen lines within 14 ms: "down 0" to "down 9" are written, the last five are only counted.
  for (int i = 0; i < ClientLog::kBurst + 5; ++i) client.Line(3, "FAIL", "down " + std::to_string(i), t0_ + 1ms * i);
  client.Line(6, "REQTMOUT", "other kind", t0_ + 1s);  // not held up by FAIL's flood
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClientLog::kBurst + 1));
  EXPECT_EQ(lines.front(), "[ERROR] [grp] kafka client FAIL: down 0");
  EXPECT_EQ(lines[ClientLog::kBurst - 1], "[ERROR] [grp] kafka client FAIL: down 9");
  EXPECT_EQ(lines.back(), "[INFO] [grp] kafka client REQTMOUT: other kind");

  client.Flush(t0_ + 5s);  // the window is not over
  EXPECT_EQ(log_->Lines().size(), lines.size());
  // The next line after the window: first the count, then the line.
  client.Line(3, "FAIL", "down again", t0_ + ClientLog::kWindow + 1ms);
  lines = log_->Lines();
  EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
              ElementsAre("[ERROR] [grp] kafka client FAIL: 5 more lines suppressed",
                          "[ERROR] [grp] kafka client FAIL: down again"));
}

TEST_F(ClientLogTest, FlushWritesTheCountOnceTheWindowIsOver) {
  ClientLog client("grp");
  for (int i = 0; i < ClientLog::kBurst + 3; ++i) client.Line(5, "CGRP", "x", t0_);
  // Exactly one window after the start is enough: the three counted lines are reported here and
  // the count returns to zero.
  client.Flush(t0_ + ClientLog::kWindow);
  client.Flush(t0_ + 2 * ClientLog::kWindow);  // counted once
  std::vector<std::string> lines = log_->Lines();
  // Ten lines of the burst plus one count; the second flush found nothing suppressed and added no
  // line.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClientLog::kBurst + 1));
  EXPECT_EQ(lines.back(), "[INFO] [grp] kafka client CGRP: 3 more lines suppressed");
  // A fresh window writes lines again.
  client.Line(5, "CGRP", "y", t0_ + 2 * ClientLog::kWindow + 1s);
  // The first flush started a window at 10 s, so this line at 21 s opens another, with no count
  // before it.
  EXPECT_EQ(log_->Lines().back(), "[INFO] [grp] kafka client CGRP: y");
}

TEST_F(ClientLogTest, AnErrorEventThatRepeatsAClientLineIsNotWrittenAgain) {
  ClientLog client("grp");
  // As librdkafka gives them: the broker's line with its thread prefix, then the error event.
  const std::string fail = "127.0.0.1:9092/1: Connect to ipv4#127.0.0.1:9092 failed: Connection refused";
  client.Line(3, "FAIL", "[thrd:127.0.0.1:9092/1]: " + fail, t0_);
  client.Error(fail, t0_ + 1ms);
  client.Error("1/1 brokers are down", t0_ + 2ms);  // said by no line
  // Also a repeat of a line the limit held back is not written.
  for (int i = 0; i < ClientLog::kBurst; ++i) client.Line(3, "FAIL", "down " + std::to_string(i), t0_ + 3ms);
  client.Error("down 9", t0_ + 4ms);
  // Once the line is older than the window, the same text is news again.
  client.Error(fail, t0_ + ClientLog::kWindow + 1ms);
  std::vector<std::string> lines = log_->Lines();
  // FAIL has written one line of its burst before the ten, so "down 9" was held back.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClientLog::kBurst + 2));
  EXPECT_EQ(lines[0], "[ERROR] [grp] kafka client FAIL: [thrd:127.0.0.1:9092/1]: " + fail);
  EXPECT_EQ(lines[1], "[ERROR] [grp] kafka consumer error: 1/1 brokers are down");
  EXPECT_EQ(lines.back(), "[ERROR] [grp] kafka consumer error: " + fail);
}

TEST_F(ClientLogTest, ErrorEventsHaveTheLimitOfAKind) {
  ClientLog client("grp");
  for (int i = 0; i < ClientLog::kBurst + 4; ++i) client.Error("broken " + std::to_string(i), t0_ + 1ms * i);
  client.Flush(t0_ + ClientLog::kWindow);
  std::vector<std::string> lines = log_->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(ClientLog::kBurst + 1));
  EXPECT_EQ(lines[ClientLog::kBurst - 1], "[ERROR] [grp] kafka consumer error: broken 9");
  EXPECT_EQ(lines.back(), "[ERROR] [grp] kafka consumer error: 4 more lines suppressed");
}

}  // namespace
}  // namespace rampart::kafka
