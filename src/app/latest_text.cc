/*
 * Set() copies its text under the lock and drops it on contention, whereas Get() blocks and
 * returns a copy.
 */
#include "app/latest_text.h"

namespace rampart::app {

void LatestText::Set(uint64_t order, std::string_view text) {
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || order <= order_) return;
  order_ = order;
  text_.assign(text);
}

std::string LatestText::Get() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace rampart::app
