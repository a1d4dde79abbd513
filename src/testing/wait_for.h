// Waiting in tests for something another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace rampart::testing {

// Polls `done` every few milliseconds until it holds or `timeout` passes; returns its
// last value. For a generous bound on something that must happen, never to time it.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace rampart::testing
