// ServerStatus: a server's lifecycle state, which only moves forward:
// active (created or serving) -> closing (Close has begun) -> closed (Close
// has finished). One atomic 32-bit value; every member is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

namespace rampart::rivet {

inline constexpr int32_t kStatusActive = 0;
inline constexpr int32_t kStatusClosing = 1;
inline constexpr int32_t kStatusClosed = 2;

class ServerStatus {
 public:
  bool IsActive() const { return v_.load() == kStatusActive; }
  bool IsClosed() const { return v_.load() == kStatusClosed; }
  // True from the start of Close on, also once closed.
  bool IsClosing() const { return v_.load() >= kStatusClosing; }
  void ToClosed() { v_.store(kStatusClosed); }
  void ToClosing() { v_.store(kStatusClosing); }
  // Active -> closing in one step; false (and no change) when not active.
  bool BeginClosing() {
    int32_t expected = kStatusActive;
    return v_.compare_exchange_strong(expected, kStatusClosing);
  }

 private:
  std::atomic<int32_t> v_{kStatusActive};
};

}  // namespace rampart::rivet
