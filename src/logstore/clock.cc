#include "logstore/clock.h"

namespace rampart::logstore {

namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(base::CondVar& cv, base::Mutex& mu, TimePoint deadline) override
      EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return cv.WaitUntil(mu, deadline);
  }
};

}  // namespace

Clock& Clock::Real() {
  static SteadyClock clock;
  return clock;
}

}  // namespace rampart::logstore
