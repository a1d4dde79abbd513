/*
 * Formats each message into a complete, time-stamped line and writes it to the logger's
 * descriptor, with one lock shared by all DefaultLogger objects so that their lines don't mix.
 */
#include "logging/console_logger.h"

#include <ctime>
#include <string>

#include "base/mutex.h"
#include "logging/write_all.h"

namespace rampart::logging {
namespace {
base::Mutex g_console_mu;
}  // namespace

// At level 1, debug is off while info and error are on; a level of 2 or more leaves only errors.
bool DefaultLogger::Enabled(ConsoleLevel level) const {
  if (!level_) return true;
  switch (level) {
    case ConsoleLevel::kDebug: return *level_ == 0;
    case ConsoleLevel::kInfo: return *level_ <= 1;
    case ConsoleLevel::kError: return true;
  }
  return true;
}

void DefaultLogger::Write(ConsoleLevel level, std::string_view message) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  switch (level) {
    case ConsoleLevel::kDebug: line += "[DEBUG] "; break;
    case ConsoleLevel::kInfo: line += "[INFO] "; break;
    case ConsoleLevel::kError: line += "[ERROR] "; break;
  }
  line += message;
  line += '\n';
  // Taken only once the line is built, so formatting doesn't hold up other threads.
  base::MutexLock lock(g_console_mu);
  WriteAll(fd_, line);
}

std::unique_ptr<Logger> NewDefaultLogger(int8_t level) {
  return std::make_unique<DefaultLogger>(level);
}

}  // namespace rampart::logging
