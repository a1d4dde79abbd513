// LatestText: the text of the most recent of many threads' events.
//
// The event order comes from the caller: a number that grows with handling time across
// threads, such as the result of a shared counter's fetch_add. Set() keeps a text only if
// its order is higher than the one kept. A Set() that finds another thread inside does
// nothing: that thread is keeping the text of an event of the same moment, and the many
// handler threads would otherwise queue on the lock for a value read once a minute.
//
// Thread-safe: Set() and Get() from any threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace rampart::login {

class LatestText {
 public:
  LatestText() = default;
  LatestText(const LatestText&) = delete;
  LatestText& operator=(const LatestText&) = delete;

  // Records `text` for the event numbered `order` (> 0), unless a higher order is kept
  // or another thread is setting or reading the text right now.
  void Set(uint64_t order, std::string_view text);

  // The text set with the highest order so far; "" before any.
  std::string Get() const;

 private:
  mutable base::Mutex mu_;
  uint64_t order_ GUARDED_BY(mu_) = 0;  // 0: nothing set yet
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace rampart::login
