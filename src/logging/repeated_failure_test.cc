/*
 * Feeds scripted rounds to a RepeatedFailure and compares the complete list of lines it returns.
 * Times are offsets from a fixed time point, so a run of two minutes needs no waiting.
 */
#include "logging/repeated_failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace rampart::logging {
namespace {

using std::chrono::seconds;

// One round of the loop: at `at` seconds, failed (with its error) or worked.
struct Round {
  int at;
  bool failed;
};

// Silent rounds add nothing to the result, so comparing the whole list also proves that no extra
// line came out.
std::vector<std::string> Lines(const std::vector<Round>& rounds) {
  RepeatedFailure report("lifting expired decisions");
  const RepeatedFailure::Clock::time_point t0{};
  std::vector<std::string> lines;
  for (const Round& r : rounds) {
    std::optional<std::string> line = r.failed ? report.Failed("redis 127.0.0.1:6379: connect: Connection refused",
                                                               t0 + seconds(r.at))
                                               : report.Worked(t0 + seconds(r.at));
    if (line) lines.push_back(*line);
  }
  return lines;
}

TEST(RepeatedFailureTest, LogsTheFirstFailureThenOneLineAMinuteThenTheRecovery) {
  std::vector<Round> rounds;
  // 131 failures, at seconds 0 to 130. The line at 60 counts seconds 1 to 60 and the line at 120
  // counts 61 to 120; the last ten appear only in the recovery total.
  for (int s = 0; s <= 130; ++s) rounds.push_back({s, true});  // a failure every second
  rounds.push_back({131, false});
  rounds.push_back({132, false});
  EXPECT_EQ(Lines(rounds),
            (std::vector<std::string>{
                "lifting expired decisions failed: redis 127.0.0.1:6379: connect: Connection refused",
                "lifting expired decisions still fails after 60 s (60 more failures): redis 127.0.0.1:6379: "
                "connect: Connection refused",
                "lifting expired decisions still fails after 120 s (60 more failures): redis 127.0.0.1:6379: "
                "connect: Connection refused",
                "lifting expired decisions works again after 131 failures in 131 s",
            }));
}

TEST(RepeatedFailureTest, ARunOfFailuresAfterARecoveryStartsAfresh) {
  // The failure at 3 is logged at once, though only 2 s after the one at 1, because the success
  // between them reset the count. The failure at 4 falls within the minute and stays silent.
  EXPECT_EQ(Lines({{0, false}, {1, true}, {2, false}, {3, true}, {4, true}}),
            (std::vector<std::string>{
                "lifting expired decisions failed: redis 127.0.0.1:6379: connect: Connection refused",
                "lifting expired decisions works again after 1 failures in 1 s",
                "lifting expired decisions failed: redis 127.0.0.1:6379: connect: Connection refused",
            }));
}

}  // namespace
}  // namespace rampart::logging
