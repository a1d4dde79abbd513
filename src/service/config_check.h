// The one check of a loaded configuration that both the daemon's start and
// `rampartctl check-config` make: every reason the daemon would refuse to start
// that can be seen without contacting a peer, found before anything starts. A
// new check is one more function in the list of config_check.cc, best built on
// the validation the library itself runs, so that the two cannot drift.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace rampart::service {

// One reason the daemon would refuse the configuration.
struct ConfigProblem {
  // Names the key and what is wrong with it; what check-config prints, e.g.
  // `smtp_port: expected a port number from 0 to 65535, got "25x"`.
  std::string text;
  // The daemon's panic line for it where that line is older than this check
  // and stays as it was ("failed to serve rivet: serve addr invalid"); empty:
  // the panic line is `text`.
  std::string start_line;
};

// Every problem of `cfg`, in the order of the daemon's start: the service's own
// (name, the kafka and sls records, worker_count), rivet_allow, the kafka record's
// security keys and client options, how Nacos is reached, redis, the HTTP
// listener, the mail relay's setup (STARTTLS and its files, loaded so that a file
// that cannot be read shows here; smtp_allow; smtp_require_auth), the SMTP
// listener, nacos, rivet_addr. Empty: the start passes
// every check that needs no peer (a peer may still be unreachable).
std::vector<ConfigProblem> FindConfigProblems(const config::Config& cfg);

// The daemon's refusal: each problem's text at error level (but for the first
// problem when its text is its panic line), then the first problem's panic line,
// which ends the process with status 2. REQUIRES: `problems` not empty.
[[noreturn]] void RefuseToStart(const std::vector<ConfigProblem>& problems);

}  // namespace rampart::service
