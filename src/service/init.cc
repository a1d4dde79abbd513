#include "service/init.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "config/config.h"
#include "config/known_keys.h"
#include "logging/logger.h"

namespace rampart::service {
namespace {

[[noreturn]] void ExitWithError(const std::string& text) {
  std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, line.data(), line.size());
  _exit(2);
}

// Every RPC and SMTP peer holds a descriptor: take the whole allowance the
// administrator grants (the soft limit is often 1024, the hard one far more).
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The daemon ignores keys it does not know; it names them so that a typo shows.
void WarnUnknownKeys(const std::string& text) {
  for (const config::UnknownKey& key : config::FindUnknownKeys(text)) {
    LOG_WARN("{}", config::DescribeUnknownKey(key));
  }
}

// A peer that vanishes while we write to it (Redis, the log service, a
// webhook, an RPC or SMTP client) is an error on that connection, never the
// end of the process. Libraries that write with plain write(2), hiredis
// among them, cannot ask for MSG_NOSIGNAL, so the signal is ignored process
// wide, before any thread exists (threads inherit the disposition).
void IgnoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace

void Initialize(const char* argv0, const std::string& config_path) {
  IgnoreBrokenPipes();
  logging::SetLevel(static_cast<int8_t>(logging::Level::kDebug));
  RaiseOpenFileLimit();
  Status dir = config::SetRootDirFromArgv0(argv0);
  if (!dir.ok()) ExitWithError(dir.message());
  const std::string file = config_path.empty() ? config::RootDir() + "config.yaml" : config_path;
  Result<std::string> text = config::ReadConfigFile(file);
  if (!text.has_value()) ExitWithError(text.error().message());
  config::Config cfg;
  Status loaded = config::LoadConfigText(*text, cfg);
  if (!loaded.ok()) ExitWithError(loaded.message());
  logging::SetLevel(config::Data().log_level);
  WarnUnknownKeys(*text);
}

}  // namespace rampart::service
