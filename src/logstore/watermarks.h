// Watermarks: when the consumer should stop fetching, and start again, as the producer's
// memory budget fills and drains. Two thresholds, so that a budget that drains slowly does not
// pause and resume fetching (and log each turn) at every batch the service accepts: fetching
// pauses once the bytes in use pass the high mark or a Send() waits for room, and resumes only
// when they are back at the low mark, with nobody waiting.
#pragma once

#include <cstdint>

namespace rampart::logstore {

// The budget as the producer counts it now (Producer::Budget()).
struct BudgetUse {
  int64_t used = 0;           // bytes of records not yet accepted or given up
  bool send_waiting = false;  // a Send() waits for room
};

// Not thread-safe: one caller, the consumer's dispatch thread.
class Watermarks {
 public:
  // Marks for a budget of `total_bytes`: pause when less than `headroom_bytes` is free (the
  // records of messages already handed to the handlers must still fit), resume at half of that
  // high mark. REQUIRES: 0 <= headroom_bytes <= total_bytes.
  static Watermarks ForBudget(int64_t total_bytes, int64_t headroom_bytes);

  // REQUIRES: 0 <= low_bytes <= high_bytes.
  Watermarks(int64_t high_bytes, int64_t low_bytes) : high_(high_bytes), low_(low_bytes) {}

  // Takes the budget's state now; true while fetching should stay paused.
  bool Paused(const BudgetUse& use);

  int64_t high() const { return high_; }
  int64_t low() const { return low_; }

 private:
  int64_t high_;
  int64_t low_;
  bool paused_ = false;
};

}  // namespace rampart::logstore
