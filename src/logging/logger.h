// The process logger: one line per entry on standard error,
//   "2026-03-01 08:05:09.042\tINFO\tservice/run.cc:42\tmessage"
// with the calling thread's stack after entries of level error and above.
// The level is tested before any formatting (the macros below), so a dropped
// debug line costs one atomic load. Panic and dpanic end the process with
// status 2 even when their line is dropped.
//
// Use the macros; their format strings are fmt's ("{}"):
//   LOG_INFO("server running...");
//   LOG_ERROR("failed to write redis: {}", status.message());
//   LOG_PANIC("failed to create rivet server: {}", status.message());
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace rampart::logging {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// Sets the minimum level (the config's loglevel); any value is accepted.
void SetLevel(int8_t level);
int8_t GetLevel();

// True when an entry of `level` would be written.
bool Enabled(Level level);

// Writes one entry (no level test) and, for dpanic/panic/fatal, ends the process.
// `file` is the caller's __FILE__; the line shows its last directory and name.
void Write(Level level, const char* file, int line, std::string_view message);

// Ends the process as a panic does (exit status 2), whether or not its line was written.
[[noreturn]] void EndProcessAfterPanic(std::string_view message);

// Redirects output to `fd` (tests); the default is standard error.
void SetOutputFdForTest(int fd);

}  // namespace rampart::logging

#define RAMPART_LOG_AT(lvl, ...)                                                     \
  do {                                                                               \
    if (::rampart::logging::Enabled(lvl))                                            \
      ::rampart::logging::Write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)

#define LOG_DEBUG(...) RAMPART_LOG_AT(::rampart::logging::Level::kDebug, __VA_ARGS__)
#define LOG_INFO(...) RAMPART_LOG_AT(::rampart::logging::Level::kInfo, __VA_ARGS__)
#define LOG_WARN(...) RAMPART_LOG_AT(::rampart::logging::Level::kWarn, __VA_ARGS__)
#define LOG_ERROR(...) RAMPART_LOG_AT(::rampart::logging::Level::kError, __VA_ARGS__)

// Writes the line if the level allows, then ends the process with status 2.
#define LOG_PANIC(...)                                                                         \
  do {                                                                                         \
    const std::string rampart_panic_msg_ = ::fmt::format(__VA_ARGS__);                         \
    if (::rampart::logging::Enabled(::rampart::logging::Level::kPanic))                        \
      ::rampart::logging::Write(::rampart::logging::Level::kPanic, __FILE__, __LINE__,         \
                                rampart_panic_msg_);                                           \
    ::rampart::logging::EndProcessAfterPanic(rampart_panic_msg_);                              \
  } while (0)
