// Console loggers of the in-house libraries (Kafka runner, log-service client,
// rivet): one line per call on standard output,
//   "2026/03/01 08:05:09 [INFO] message"
// A leveled logger (Kafka runner, log service) writes Debugf only at level 0,
// Infof at level 1 or lower, Errorf always; rivet's logger has no level and
// writes every call. Format strings are fmt's ("{}").
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace rampart::logging {

enum class ConsoleLevel { kDebug, kInfo, kError };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool Enabled(ConsoleLevel level) const = 0;
  virtual void Write(ConsoleLevel level, std::string_view message) = 0;

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(ConsoleLevel::kDebug)) Write(ConsoleLevel::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(ConsoleLevel::kInfo)) Write(ConsoleLevel::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    if (Enabled(ConsoleLevel::kError)) Write(ConsoleLevel::kError, fmt::format(f, std::forward<A>(a)...));
  }
};

// Writes to standard output (or the fd given for tests) under a process-wide lock.
class DefaultLogger final : public Logger {
 public:
  // `level` empty: no level, every call writes (rivet's logger).
  explicit DefaultLogger(std::optional<int8_t> level, int fd = 1) : level_(level), fd_(fd) {}

  void SetLevel(int8_t level) { level_ = level; }
  bool Enabled(ConsoleLevel level) const override;
  void Write(ConsoleLevel level, std::string_view message) override;

 private:
  std::optional<int8_t> level_;
  int fd_;
};

// A new leveled console logger (the libraries' DefaultLogger(level)).
std::unique_ptr<Logger> NewDefaultLogger(int8_t level);

}  // namespace rampart::logging
