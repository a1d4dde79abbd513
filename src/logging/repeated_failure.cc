/*
 * Turns the outcome of each round into at most one line, from two counts: failures since the last
 * success and failures since the last line.
 */
#include "logging/repeated_failure.h"

namespace rampart::logging {
namespace {

std::string SecondsSince(RepeatedFailure::Clock::time_point from, RepeatedFailure::Clock::time_point now) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - from).count());
}

}  // namespace

std::optional<std::string> RepeatedFailure::Failed(const std::string& error, Clock::time_point now) {
  ++failures_;
  if (failures_ == 1) {
    first_ = reported_ = now;
    unreported_ = 0;
    return what_ + " failed: " + error;
  }
  ++unreported_;
  // The interval runs from the last line, not from the last failure, and a gap of exactly every_
  // is enough. The current failure is already in unreported_, so the line counts it too.
  if (now - reported_ < every_) return std::nullopt;
  std::string line = what_ + " still fails after " + SecondsSince(first_, now) + " s (" +
                     std::to_string(unreported_) + " more failures): " + error;
  reported_ = now;
  unreported_ = 0;
  return line;
}

std::optional<std::string> RepeatedFailure::Worked(Clock::time_point now) {
  if (failures_ == 0) return std::nullopt;
  std::string line = what_ + " works again after " + std::to_string(failures_) + " failures in " +
                     SecondsSince(first_, now) + " s";
  failures_ = 0;
  unreported_ = 0;
  return line;
}

}  // namespace rampart::logging
