/*
 * Passes the Kafka client's log lines and the consumer's errors to the logger, limiting each kind
 * to kBurst lines per kWindow. Both entry points take the mutex and end in the same limiter, which
 * counts what it drops and reports the count once the window is over. Client lines are also
 * remembered for a while, so that an error repeating one is not logged twice.
 */
#include "kafka/client_log.h"

#include <algorithm>

#include "kafka/logger.h"

namespace rampart::kafka {
namespace {

// The kind of the error events (no facility of librdkafka has spaces), and how many recent
// error lines are kept to recognise a repeat.
constexpr char kErrorKind[] = "consumer error";
constexpr std::size_t kRecentLines = 64;

}  // namespace

// Syslog levels fall as severity rises: 0 to 4 (warnings included) become errors, 5 and 6 info,
// the rest debug.
logging::ConsoleLevel ClientLogLevel(int syslog_level) {
  if (syslog_level <= 4) return logging::ConsoleLevel::kError;
  if (syslog_level <= 6) return logging::ConsoleLevel::kInfo;
  return logging::ConsoleLevel::kDebug;
}

void ClientLog::Line(int syslog_level, std::string_view fac, std::string_view text,
                     Clock::time_point now) {
  const logging::ConsoleLevel level = ClientLogLevel(syslog_level);
  base::MutexLock lock(mu_);
  if (level != logging::ConsoleLevel::kDebug) {  // librdkafka reports a broker's failure at info level
    // Entries are in arrival order, so expired ones are at the front; a full list also loses its
    // oldest.
    while (!recent_.empty() && (now - recent_.front().at >= kWindow || recent_.size() >= kRecentLines)) {
      recent_.pop_front();
    }
    recent_.push_back(Recent{now, std::string(text)});
  }
  Limited(fac, level, fmt::format("[{}] kafka client {}: {}", group_id_, fac, text), now);
}

void ClientLog::Error(std::string_view text, Clock::time_point now) {
  base::MutexLock lock(mu_);
  for (const Recent& r : recent_) {
    // A suffix match, because the client's line may put its own prefix before the same error text.
    if (now - r.at < kWindow && r.text.ends_with(text)) return;  // the client has said it already
  }
  Limited(kErrorKind, logging::ConsoleLevel::kError, fmt::format("[{}] kafka consumer error: {}", group_id_, text),
          now);
}

void ClientLog::Limited(std::string_view kind_name, logging::ConsoleLevel level, std::string_view line,
                        Clock::time_point now) {
  auto it = kinds_.find(kind_name);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind_name), Kind{.window_start = now}).first;
  Kind& kind = it->second;
  if (now - kind.window_start >= kWindow) {
    // The old window's count goes out before the line that opens the new one.
    WriteSuppressed(it->first, kind);
    kind.window_start = now;
    kind.written = 0;
  }
  if (kind.written >= kBurst) {
    ++kind.suppressed;
    // The summary takes the most severe level among the dropped lines.
    kind.level = std::max(kind.level, level);
    return;
  }
  ++kind.written;
  std::shared_ptr<logging::Logger> log = Log();
  if (log->Enabled(level)) log->Write(level, line);
}

void ClientLog::Flush(Clock::time_point now) {
  base::MutexLock lock(mu_);
  for (auto& [fac, kind] : kinds_) {
    // Reports kinds that went quiet, whose count would otherwise wait for their next line.
    if (kind.suppressed == 0 || now - kind.window_start < kWindow) continue;
    WriteSuppressed(fac, kind);
    kind.window_start = now;
    kind.written = 0;
  }
}

void ClientLog::WriteSuppressed(const std::string& fac, Kind& kind) {
  if (kind.suppressed == 0) return;
  std::shared_ptr<logging::Logger> log = Log();
  if (log->Enabled(kind.level)) {
    if (fac == kErrorKind) {
      log->Write(kind.level, fmt::format("[{}] kafka consumer error: {} more lines suppressed", group_id_,
                                         kind.suppressed));
    } else {
      log->Write(kind.level, fmt::format("[{}] kafka client {}: {} more lines suppressed", group_id_, fac,
                                         kind.suppressed));
    }
  }
  // Cleared even when the level is disabled, so that count is dropped, not carried over.
  kind.suppressed = 0;
  kind.level = logging::ConsoleLevel::kDebug;
}

}  // namespace rampart::kafka
