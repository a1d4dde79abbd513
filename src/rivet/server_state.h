// ServerState: a server's lifecycle state, which only moves forward:
// active (created or serving) -> closing (Close has begun) -> closed (Close
// has finished). One atomic 32-bit value; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace rampart::rivet {

inline constexpr int32_t kStateActive = 0;
inline constexpr int32_t kStateClosing = 1;
inline constexpr int32_t kStateClosed = 2;

class ServerState {
 public:
  bool IsActive() const { return v_.load() == kStateActive; }
  bool IsClosed() const { return v_.load() == kStateClosed; }
  // True from the start of Close on, also once closed.
  bool IsClosing() const { return v_.load() >= kStateClosing; }
  void ToClosed() { v_.store(kStateClosed); }
  void ToClosing() { v_.store(kStateClosing); }
  // Active -> closing in one step; false (and no change) when not active.
  bool BeginClosing() {
    int32_t expected = kStateActive;
    return v_.compare_exchange_strong(expected, kStateClosing);
  }

 private:
  std::atomic<int32_t> v_{kStateActive};
};

}  // namespace rampart::rivet
