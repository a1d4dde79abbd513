#pragma once

#include <string>

namespace rampart::service {

// Process initialisation before the banner: SIGPIPE ignored, the libraries'
// console loggers, the process logger, the configuration (its loglevel applied;
// a warn line for each unknown key), the RPC framework's defaults. The
// configuration is `config_path`, or config.yaml beside the executable when
// that is empty. A configuration that cannot be found, read or parsed ends the
// process with status 2 and the error on standard error.
void Initialize(const char* argv0, const std::string& config_path = "");

}  // namespace rampart::service
