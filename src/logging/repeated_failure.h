// How a background loop reports a failure that repeats every round: the first
// one at once, then at most one line a minute with the number of failures
// since, and one line when a round works again. Pure logic: the caller gives
// the time and logs what it is told. Not thread-safe: one per loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rampart::logging {

class RepeatedFailure {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the work in the lines ("lifting expired decisions").
  explicit RepeatedFailure(std::string what, std::chrono::seconds every = std::chrono::seconds(60))
      : what_(std::move(what)), every_(every) {}

  // A round failed with `error`: the line to log now, if any.
  std::optional<std::string> Failed(const std::string& error, Clock::time_point now);
  // A round worked: the recovery line after failures, if any.
  std::optional<std::string> Worked(Clock::time_point now);

 private:
  const std::string what_;
  const std::chrono::seconds every_;
  int64_t failures_ = 0;         // since the last round that worked
  int64_t unreported_ = 0;       // since the last line
  Clock::time_point first_{};    // of the current run of failures
  Clock::time_point reported_{}; // the last line
};

}  // namespace rampart::logging
