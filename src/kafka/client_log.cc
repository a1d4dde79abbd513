#include "kafka/client_log.h"

#include <algorithm>

#include "kafka/logger.h"

namespace rampart::kafka {

logging::ConsoleLevel ClientLogLevel(int syslog_level) {
  if (syslog_level <= 4) return logging::ConsoleLevel::kError;
  if (syslog_level <= 6) return logging::ConsoleLevel::kInfo;
  return logging::ConsoleLevel::kDebug;
}

void ClientLog::Line(int syslog_level, std::string_view fac, std::string_view text,
                     Clock::time_point now) {
  const logging::ConsoleLevel level = ClientLogLevel(syslog_level);
  base::MutexLock lock(mu_);
  auto it = kinds_.find(fac);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(fac), Kind{.window_start = now}).first;
  Kind& kind = it->second;
  if (now - kind.window_start >= kWindow) {
    WriteSuppressed(it->first, kind);
    kind.window_start = now;
    kind.written = 0;
  }
  if (kind.written >= kBurst) {
    ++kind.suppressed;
    kind.level = std::max(kind.level, level);
    return;
  }
  ++kind.written;
  std::shared_ptr<logging::Logger> log = Log();
  if (log->Enabled(level)) log->Write(level, fmt::format("[{}] kafka client {}: {}", group_id_, fac, text));
}

void ClientLog::Flush(Clock::time_point now) {
  base::MutexLock lock(mu_);
  for (auto& [fac, kind] : kinds_) {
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
    log->Write(kind.level, fmt::format("[{}] kafka client {}: {} more lines suppressed", group_id_, fac,
                                       kind.suppressed));
  }
  kind.suppressed = 0;
  kind.level = logging::ConsoleLevel::kDebug;
}

}  // namespace rampart::kafka
