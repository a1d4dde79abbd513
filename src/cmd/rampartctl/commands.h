// rampartctl's subcommands. Each takes the arguments after its own name,
// writes results on `out` and diagnostics on `err`, and returns the process
// exit status, the same for the same failure in every command: 0 success, 1
// the server answered with an error, 2 no answer (connection failed, time-out)
// or a configuration that cannot be used, 64 bad usage.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace rampart::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitErrorReply = 1;
inline constexpr int kExitNoReply = 2;
inline constexpr int kExitBadConfig = 2;  // cannot be read or parsed, fails its checks, lacks a record
inline constexpr int kExitUsage = 64;
// check-config --connect: a peer could not be reached as configured.
inline constexpr int kExitPeerFailed = 3;

// Where the installed package puts the configuration.
inline constexpr char kInstalledConfig[] = "/etc/rampart/config.yaml";

using Args = std::vector<std::string>;

// A value from outside in double quotes, with `"`, `\` and control bytes escaped, so that an
// output line stays one line.
std::string Quoted(const std::string& s);

// rampartctl ping [--timeout SECONDS] ADDR
int RunPing(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl ipdisable [--config PATH] [--addr ADDR] [--service NAME] [--ext TEXT] [--timeout SECONDS]
//                      [--token-file PATH] [--dry-run] IP
int RunIPDisable(const Args& args, std::ostream& out, std::ostream& err);

// rampartctl devices [--config PATH] [-o json] --ip IP: what IPDisable would blacklist (read-only)
int RunDevices(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl unban [--config PATH] CODE...: removes devices from "userweight"
int RunUnban(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl decisions list|show|revoke [--config PATH] [-o json] ...: the decisions ledger
int RunDecisions(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl dead-letters list|replay [--config PATH] [--timeout SECONDS]: the dead-letter topic
int RunDeadLetters(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl check-config [--connect] [--config PATH | PATH]: loads and checks a config as the
// daemon does (0, 1 or 2); with --connect, then tries every peer: 0 when all answer as
// configured, 3 otherwise
int RunCheckConfig(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl provision [--settle SECONDS] [--config PATH | PATH]: creates login_for_defense with its index (idempotent)
int RunProvision(const Args& args, std::ostream& out, std::ostream& err);
// rampartctl produce-logins [--config PATH] [--brokers LIST] [--topic NAME] [--rate N] [--halls N] ...
int RunProduceLogins(const Args& args, std::ostream& out, std::ostream& err);

// Options "--name value" (or "--name=value") and positional arguments.
struct ParsedArgs {
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  std::optional<std::string> Get(const std::string& name) const;
};
// Fails (returns nullopt, with a message on `err`) on an option not in
// `known` or `flags`, or an option without its value. A flag takes no value
// ("--dry-run"); present, it is given as "1".
std::optional<ParsedArgs> ParseArgs(const Args& args, const std::vector<std::string>& known,
                                    std::ostream& err, const std::vector<std::string>& flags = {});
// The configuration a command reads: --config PATH when given, else
// ./config.yaml when it exists, else kInstalledConfig.
std::string ConfigPath(const ParsedArgs& args);
// `args` with "-o" spelt "--output", so that ParseArgs reads "-o json".
Args WithLongOutputOption(const Args& args);
// "--output" json or text (the default): whether JSON was asked for; nullopt
// (message on `err`) for anything else.
std::optional<bool> WantsJson(const ParsedArgs& args, std::ostream& err);

// "--timeout" as seconds (fractions allowed); `fallback` when absent,
// nullopt (message on `err`) when not a positive number.
std::optional<std::chrono::milliseconds> ParseTimeout(const ParsedArgs& args,
                                                      std::chrono::milliseconds fallback,
                                                      std::ostream& err);

}  // namespace rampart::ctl
