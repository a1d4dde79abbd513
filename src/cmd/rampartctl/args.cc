/*
 * Splits a subcommand's arguments into options and positionals and reads the settings that
 * commands share from them. ParseArgs comes first and vets the names; ConfigPath and ParseTimeout
 * then look up values through ParsedArgs::Get. Bad input is explained on `err` and returned as
 * nullopt, leaving the exit status to the command.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "cmd/rampartctl/commands.h"

namespace rampart::ctl {

// Searches from the end, so a repeated option's last value wins.
std::optional<std::string> ParsedArgs::Get(const std::string& name) const {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return std::nullopt;
}

std::optional<ParsedArgs> ParseArgs(const Args& args, const std::vector<std::string>& known,
                                    std::ostream& err, const std::vector<std::string>& flags) {
  ParsedArgs parsed;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (only_positional || a.size() < 3 || a.rfind("--", 0) != 0) {
      if (a == "--") {
        only_positional = true;
        continue;
      }
      parsed.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // Flags are matched before any "=" is split off, so "--dry-run=1" is not taken as a flag.
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      parsed.options.emplace_back(std::move(name), "1");
      continue;
    }
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      // Split at the first "=" only: "--ext=a=b" gives the value "a=b".
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      err << "option --" << name << " needs a value\n";
      return std::nullopt;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      err << "unknown option --" << name << "\n";
      return std::nullopt;
    }
    parsed.options.emplace_back(std::move(name), std::move(value));
  }
  return parsed;
}

std::string ConfigPath(const ParsedArgs& args) {
  if (std::optional<std::string> path = args.Get("config")) return *path;
  if (access("config.yaml", F_OK) == 0) return "config.yaml";
  return kInstalledConfig;
}

std::optional<std::chrono::milliseconds> ParseTimeout(const ParsedArgs& args,
                                                      std::chrono::milliseconds fallback,
                                                      std::ostream& err) {
  std::optional<std::string> text = args.Get("timeout");
  if (!text) return fallback;
  char* end = nullptr;
  double seconds = std::strtod(text->c_str(), &end);
  // Written as !(seconds > 0) so that NaN is refused too; the cap is one day.
  if (text->empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) {
    err << "--timeout wants a positive number of seconds, not \"" << *text << "\"\n";
    return std::nullopt;
  }
  // Adding 0.5 rounds to the nearest millisecond: 2.0006 s gives 2001.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
}

}  // namespace rampart::ctl
