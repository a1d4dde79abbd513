#pragma once

namespace rampart::app {

// Process initialisation before the banner: SIGPIPE ignored, the libraries' console loggers,
// the process logger, the configuration beside the executable (its loglevel
// applied), the RPC framework's defaults. A configuration that cannot be
// found, read or parsed ends the process with status 2 and the error on
// standard error.
void Initialize(const char* argv0);

}  // namespace rampart::app
