// Test helper: a console logger that keeps every line ("[INFO] text") for assertions.
// Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/console_logger.h"

namespace rampart::logstore::testing {

// Writers append under the lock and readers take a snapshot, so a test can inspect lines while
// other threads still log.
class RecordingLogger final : public logging::Logger {
 public:
  // Accepts every level, so callers that ask first do not skip their debug lines.
  bool Enabled(logging::ConsoleLevel) const override { return true; }
  void Write(logging::ConsoleLevel level, std::string_view message) override {
    // Levels other than kDebug and kInfo are tagged as errors.
    const char* tag = level == logging::ConsoleLevel::kDebug  ? "[DEBUG] "
                      : level == logging::ConsoleLevel::kInfo ? "[INFO] "
                                                              : "[ERROR] ";
    std::lock_guard lock(mu_);
    lines_.push_back(tag + std::string(message));
  }
  // Returns a copy, which stays valid after later writes or Clear.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace rampart::logstore::testing
