// librdkafka's own log lines, forwarded to the runner's console logger.
//
// Each line keeps its level (syslog 0-4, emergency to warning: error; 5-6, notice and
// info: info; 7, debug: debug) and is written as
//   "[group] kafka client <FAC>: <librdkafka's text>"
// At most kBurst lines of one kind (librdkafka's facility, e.g. "FAIL", "OFFSET") are
// written per kWindow; the rest are counted, and the count is written once the window
// is over, as "[group] kafka client <FAC>: <n> more lines suppressed", with the next line
// of that kind or at the next Flush(), whichever comes first.
//
// The client's error events (its error callback) mostly repeat a line it has just logged:
// Error() drops one whose text ends an info or error line of the last kWindow (written or
// suppressed), and
// writes the others as "[group] kafka consumer error: <text>", under the same limit as a kind
// of their own.
//
// Thread-safe: librdkafka calls its log callback from its own threads, several at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "logging/console_logger.h"

namespace rampart::kafka {

// The console level of a syslog level as librdkafka gives it.
logging::ConsoleLevel ClientLogLevel(int syslog_level);

class ClientLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 10;
  static constexpr std::chrono::seconds kWindow{10};

  explicit ClientLog(std::string group_id) : group_id_(std::move(group_id)) {}

  // Writes (or counts) one librdkafka line.
  void Line(int syslog_level, std::string_view fac, std::string_view text,
            Clock::time_point now = Clock::now());

  // Writes (or counts, or drops as a repeat) one error event of the client.
  void Error(std::string_view text, Clock::time_point now = Clock::now());

  // Writes the counts of the kinds whose window is over.
  void Flush(Clock::time_point now = Clock::now());

 private:
  struct Kind {
    Clock::time_point window_start;
    int written = 0;
    int64_t suppressed = 0;
    logging::ConsoleLevel level = logging::ConsoleLevel::kDebug;  // highest of the suppressed
  };
  struct Recent {
    Clock::time_point at;
    std::string text;
  };
  // Writes `line` unless the kind's burst is spent.
  void Limited(std::string_view kind_name, logging::ConsoleLevel level, std::string_view line,
               Clock::time_point now) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void WriteSuppressed(const std::string& fac, Kind& kind) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string group_id_;
  base::Mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_ GUARDED_BY(mu_);
  // Info and error lines of the last kWindow, oldest first.
  std::deque<Recent> recent_ GUARDED_BY(mu_);
};

}  // namespace rampart::kafka
