/*
 * Formats each log entry into one string on the calling thread, then writes it to the current
 * descriptor under one mutex, so entries from different threads don't mix. The minimum level and
 * the descriptor are atomics and can change while other threads log. Write doesn't test the level
 * itself; the macros ask Enabled first. Dpanic and panic entries go on to EndProcessAfterPanic,
 * while a fatal entry ends the process here with status 1.
 */
#include "logging/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "base/mutex.h"
#include "logging/write_all.h"

namespace rampart::logging {
namespace {

std::atomic<int8_t> g_level{static_cast<int8_t>(Level::kDebug)};
std::atomic<int> g_fd{2};
base::Mutex g_write_mu;

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kDPanic: return "DPANIC";
    case Level::kPanic: return "PANIC";
    case Level::kFatal: return "FATAL";
  }
  return "UNKNOWN";
}

// "dir/file.cc" of a __FILE__ path: the last directory and the file name.
std::string_view ShortCaller(std::string_view path) {
  // For "a/b/c.cc", last is 3 and prev is 1, which gives "b/c.cc"; "b/c.cc" has no earlier slash
  // and comes back whole. The test for last == 0 keeps last - 1 from wrapping around.
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// Local time as "YYYY-MM-DD hh:mm:ss.mmm" (milliseconds truncated).
void AppendLocalTime(std::string& out) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  out.append(buf, n);
  out += fmt::format(".{:03d}", static_cast<int>(tv.tv_usec / 1000));
}

}  // namespace

void SetLevel(int8_t level) { g_level.store(level, std::memory_order_relaxed); }
int8_t GetLevel() { return g_level.load(std::memory_order_relaxed); }

bool Enabled(Level level) {
  return static_cast<int8_t>(level) >= g_level.load(std::memory_order_relaxed);
}

void Write(Level level, const char* file, int line, std::string_view message) {
  std::string entry;
  entry.reserve(64 + message.size());
  AppendLocalTime(entry);
  entry += '\t';
  entry += LevelName(level);
  entry += '\t';
  entry += ShortCaller(file);
  entry += ':';
  entry += std::to_string(line);
  entry += '\t';
  entry += message;
  entry += '\n';
  if (level >= Level::kError) {
    // Skip this function's own frame so the trace starts at the caller.
    entry += boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, 64));
  }
  {
    // Held for the write only: EndProcessAfterPanic below takes the same mutex itself.
    base::MutexLock lock(g_write_mu);
    WriteAll(g_fd.load(), entry);
  }
  if (level == Level::kDPanic || level == Level::kPanic) EndProcessAfterPanic(message);
  if (level == Level::kFatal) {
    // _exit skips the stdio cleanup, so buffered standard output would be lost without this flush.
    fflush(stdout);
    _exit(1);
  }
}

void EndProcessAfterPanic(std::string_view message) {
  std::string text = "panic: ";
  text += message;
  text += '\n';
  {
    base::MutexLock lock(g_write_mu);
    // Goes to descriptor 2 even when SetOutputFdForTest has redirected the entries.
    WriteAll(2, text);
  }
  fflush(stdout);
  _exit(2);
}

void SetOutputFdForTest(int fd) { g_fd.store(fd); }

}  // namespace rampart::logging
