// A console logger that keeps its lines, for tests of code that logs through a library's
// console logger (SetLogger of kafka, logstore, rivet). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/console_logger.h"

namespace rampart::testing {

class CapturingLogger final : public logging::Logger {
 public:
  bool Enabled(logging::ConsoleLevel) const override { return true; }
  void Write(logging::ConsoleLevel level, std::string_view message) override {
    const char* tag = level == logging::ConsoleLevel::kDebug  ? "[DEBUG] "
                      : level == logging::ConsoleLevel::kInfo ? "[INFO] "
                                                              : "[ERROR] ";
    {
      std::lock_guard lock(mu_);
      lines_.push_back({tag, std::string(message)});
    }
    cv_.notify_all();
  }

  // Every line so far as "[LEVEL] message", LEVEL one of DEBUG, INFO, ERROR.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.tag + l.message);
    return out;
  }

  // The same without the level.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Line& l : lines_) out.push_back(l.message);
    return out;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  // Waits until some line ("[LEVEL] message") satisfies `pred`; returns it, or "" after
  // `timeout`.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const Line& l : lines_) {
        if (std::string line = l.tag + l.message; pred(line)) {
          found = std::move(line);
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

  // Waits until `message` was logged at any level.
  bool WaitForMessage(const std::string& message, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const Line& l : lines_) {
        if (l.message == message) return true;
      }
      return false;
    });
  }

 private:
  struct Line {
    const char* tag;
    std::string message;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace rampart::testing
