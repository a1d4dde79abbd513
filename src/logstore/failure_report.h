// FailureReport: what the producer says about failing sends, through the library logger. The
// first failure of a kind (HTTP status and error code) is logged at once, at error level, with
// what it means, the answer and the peer, in the words of what became of the batch (retried,
// sent again in halves, given up); the same failure again at most once per interval while it
// lasts ("still fails after N s" for a retried batch); and one info line when the service
// accepts batches again.
// The failure in progress is also the producer's health.
//
// Thread-safety: every method may be called from any thread. Its lock is taken alone; the
// lines are written without it.
#pragma once

#include <atomic>
#include <string>

#include "base/mutex.h"
#include "logstore/clock.h"
#include "logstore/client.h"
#include "logstore/producer.h"

namespace rampart::logstore::internal {

// The answer as the lines show it: "HTTP 403 Code: message", "no answer: message", or
// "no answer: timed out after N s: message".
std::string AnswerText(const ServiceError& e);

class FailureReport {
 public:
  // What became of the batch that failed.
  enum class Mode {
    kRetry,   // it waits and is sent again
    kSplit,   // it is sent again in halves
    kGiveUp,  // its records are given up
  };

  // `clock` must outlive the report.
  FailureReport(Clock& clock, Clock::Duration interval) : clock_(clock), interval_(interval) {}

  // One failed send of a batch of `records`.
  void Failed(const ServiceError& e, Mode mode, int records);
  // One accepted batch: ends the failure in progress, if any. Lock-free while none is.
  void Succeeded();

  // The failure in progress, or "accepting".
  ProducerHealth Health() const;

 private:
  Clock& clock_;
  const Clock::Duration interval_;
  mutable base::Mutex mu_;
  // A failure is in progress. Changed under mu_; read without it on the success path.
  std::atomic<bool> failing_{false};
  std::string meaning_ GUARDED_BY(mu_);
  std::string code_ GUARDED_BY(mu_);
  int status_ GUARDED_BY(mu_) = 0;
  Clock::TimePoint since_ GUARDED_BY(mu_);
  Clock::TimePoint last_line_ GUARDED_BY(mu_);
};

}  // namespace rampart::logstore::internal
