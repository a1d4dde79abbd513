/*
 * A writer that finds the lock held drops its text, while a reader waits and gets a copy.
 */
#include "login/latest_text.h"

namespace rampart::login {

void LatestText::Set(uint64_t order, std::string_view text) {
  if (!mu_.TryLock()) return;
  if (order > order_) {
    order_ = order;
    text_.assign(text);
  }
  mu_.Unlock();
}

std::string LatestText::Get() const {
  base::MutexLock lock(mu_);
  return text_;
}

}  // namespace rampart::login
