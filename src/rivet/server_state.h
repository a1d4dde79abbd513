// ServerState: whether a server's Close has begun. It only moves forward,
// from active to closing; every member is thread-safe.
#pragma once

#include <atomic>

namespace rampart::rivet {

class ServerState {
 public:
  // True from the start of Close on.
  bool IsClosing() const { return closing_.load(); }
  // Active -> closing in one step; false (and no change) when already closing.
  bool BeginClosing() { return !closing_.exchange(true); }

 private:
  std::atomic<bool> closing_{false};
};

}  // namespace rampart::rivet
