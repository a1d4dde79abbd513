// A console logger that keeps its lines, for tests of code that logs through a
// library console logger. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/console_logger.h"

namespace rampart::kafka {

class CapturingLogger final : public logging::Logger {
 public:
  bool Enabled(logging::ConsoleLevel) const override { return true; }
  void Write(logging::ConsoleLevel level, std::string_view message) override {
    static constexpr const char* kTags[] = {"[DEBUG] ", "[INFO] ", "[ERROR] "};
    {
      std::lock_guard lock(mu_);
      lines_.push_back(kTags[static_cast<int>(level)] + std::string(message));
    }
    cv_.notify_all();
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Waits until some line satisfies `pred`; returns it, or "" after `timeout`.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (pred(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::string WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
    return WaitFor([&](const std::string& l) { return l == line; }, timeout);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace rampart::kafka
