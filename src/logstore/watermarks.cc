/*
 * Decides pausing from the budget's use and the previous answer.
 */
#include "logstore/watermarks.h"

namespace rampart::logstore {

Watermarks Watermarks::ForBudget(int64_t total_bytes, int64_t headroom_bytes) {
  const int64_t high = total_bytes - headroom_bytes;
  return Watermarks(high, high / 2);
}

bool Watermarks::Paused(const BudgetUse& use) {
  if (use.send_waiting || use.used > high_) {
    paused_ = true;
  } else if (use.used <= low_) {
    paused_ = false;
  }
  // Between the marks neither branch ran: with 800 and 400, 700 keeps the last answer.
  return paused_;
}

}  // namespace rampart::logstore
