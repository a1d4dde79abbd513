// rampartctl subcommands that read a config.yaml and work on the log store and
// Redis directly, with no change to the daemon: devices, unban, check-config.
#include <chrono>
#include <ostream>
#include <set>
#include <string>

#include "service/config_check.h"
#include "blacklist/ip_disable.h"
#include "login/login_recorder.h"
#include "service/peer_checks.h"
#include "blacklist/redis_init.h"
#include "redis/client.h"
#include "cmd/rampartctl/commands.h"
#include "base/json_object.h"
#include "cmd/rampartctl/ledger_access.h"
#include "config/config.h"
#include "config/known_keys.h"
#include "logstore/project.h"

namespace rampart::ctl {
namespace {

// check-config --connect: how long each step with one peer may take.
constexpr std::chrono::milliseconds kPeerStepTimeout{5000};

// Loads `path` as the daemon does; prints the error and gives nullopt on failure.
std::optional<config::Config> Load(const std::string& path, std::ostream& err) {
  // A successful load also publishes the record, so config::Data() changes for the whole process.
  // After a failure cfg is still the default and is dropped.
  config::Config cfg;
  Status s = config::LoadConfigByFile(path, cfg);
  if (!s.ok()) {
    err << s.message() << "\n";
    return std::nullopt;
  }
  return cfg;
}

// Strips spaces only, so tabs and newlines stay. The result is a view into the caller's text and
// must not outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Each device gets the previous weight an active decision recorded for it, or
// its field removed; one audit record each.
int UnbanThroughLedger(const std::string& path, const std::vector<std::string>& codes, std::ostream& out,
                       std::ostream& err) {
  std::optional<LedgerAccess> access = LedgerAccess::Open(path, true, err);
  if (!access) return kExitBadConfig;
  long long restored = 0, removed = 0;
  for (const std::string& code : codes) {
    Result<decisions::UnbanOutcome> u = access->ledger->Unban(code, time(nullptr), OperatorName());
    if (!u.has_value()) {
      err << "error: " << u.error().message() << "\n";
      return kExitNoReply;
    }
    if (u->restored) {
      ++restored;
      out << "restored " << code << " to its previous weight " << u->weight << "\n";
    } else {
      removed += u->removed;
    }
  }
  out << "restored " << restored << " and removed " << removed << " of " << codes.size() << " devices in "
      << blacklist::kUserWeightKey << "\n";
  return kExitOk;
}

}  // namespace

int RunCheckConfig(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] = "usage: rampartctl check-config [--connect] [--config PATH | PATH]\n";
  // --connect: after the offline checks, each peer in turn (peer_checks.h).
  std::optional<ParsedArgs> parsed = ParseArgs(args, {"config"}, err, {"connect"});
  if (!parsed) return kExitUsage;
  const bool connect = parsed->Get("connect").has_value();
  if (parsed->positional.size() > 1 || (parsed->positional.size() == 1 && parsed->Get("config"))) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string path = parsed->positional.empty() ? ConfigPath(*parsed) : parsed->positional[0];
  // Read once: the same text is loaded and checked for unknown keys and values.
  Result<std::string> read = config::ReadConfigFile(path);
  config::Config loaded;
  Status load = read.has_value() ? config::LoadConfigText(*read, loaded) : read.error();
  if (!load.ok()) {
    err << load.message() << "\n";
    return kExitBadConfig;
  }
  const std::string& text = *read;

  const std::vector<config::UnknownKey> unknown = config::FindUnknownKeys(text);
  for (const config::UnknownKey& key : unknown) err << config::DescribeUnknownKey(key) << "\n";
  std::vector<std::string> errors = config::FindValueProblems(text);
  // The daemon's own start check: what it would refuse, check-config refuses.
  for (const service::ConfigProblem& p : service::FindConfigProblems(loaded)) errors.push_back(p.text);
  for (const std::string& e : errors) err << e << "\n";
  if (!errors.empty()) return kExitBadConfig;
  const int offline = unknown.empty() ? kExitOk : kExitErrorReply;
  if (unknown.empty()) out << "ok\n";
  // Unknown keys do not stop the daemon, so they do not stop the peers' check either.
  if (!connect) return offline;
  bool all_ok = true;
  for (const service::PeerCheck& check : service::CheckPeers(loaded, kPeerStepTimeout)) {
    out << service::DescribePeerCheck(check) << "\n" << std::flush;
    all_ok = all_ok && check.ok();
  }
  return all_ok ? offline : kExitPeerFailed;
}

int RunDevices(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] = "usage: rampartctl devices [--config PATH] [-o json] --ip IP\n";
  std::optional<ParsedArgs> parsed = ParseArgs(WithLongOutputOption(args), {"config", "ip", "output"}, err);
  if (!parsed) return kExitUsage;
  std::optional<bool> json = WantsJson(*parsed, err);
  if (!json) return kExitUsage;
  std::optional<std::string> ip = parsed->Get("ip");
  if (!ip || !parsed->positional.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  std::optional<config::Config> cfg = Load(ConfigPath(*parsed), err);
  if (!cfg) return kExitBadConfig;

  logstore::Project project(login::LogStoreOptions(cfg->sls));
  const int64_t now = time(nullptr);
  Result<logstore::Rows> rows = project.GetAllLogs(login::kLoginRecordStore, "", blacklist::BuildDeviceQuery(*ip),
                                                   now - blacklist::kLookBackSeconds, now, false);
  if (!rows.has_value()) {
    err << "error: " << rows.error().message() << "\n";
    return kExitErrorReply;
  }
  std::set<std::string> codes;  // what IPDisable would write: trimmed, empty ones skipped
  for (const logstore::Rows::Row row : *rows) {
    std::optional<std::string_view> code = row.Get("devicecode");
    if (code && !code->empty()) codes.emplace(TrimBlanks(*code));
  }
  if (*json) {
    out << JsonObject().Add("ip", *ip).Add("count", static_cast<int64_t>(codes.size()))
               .Add("devices", std::vector<std::string>(codes.begin(), codes.end()))
               .str()
        << "\n";
    return kExitOk;
  }
  for (const std::string& code : codes) out << code << "\n";
  err << codes.size() << " devices logged in through " << *ip << " in the last 30 minutes\n";
  return kExitOk;
}

int RunUnban(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] = "usage: rampartctl unban [--config PATH] CODE...\n";
  std::optional<ParsedArgs> parsed = ParseArgs(args, {"config"}, err);
  if (!parsed) return kExitUsage;
  if (parsed->positional.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string path = ConfigPath(*parsed);
  std::optional<config::Config> cfg = Load(path, err);
  if (!cfg) return kExitBadConfig;
  if (cfg->has_decisions) return UnbanThroughLedger(path, parsed->positional, out, err);
  Result<redis::Options> options = blacklist::RedisOptionsFromConfig(cfg->redis);
  if (!options.has_value()) {
    err << options.error().message() << "\n";
    return kExitBadConfig;
  }
  options->pool_size = 1;
  redis::Client redis(*options);
  Result<long long> removed = redis.HDel(blacklist::kUserWeightKey, parsed->positional);
  if (!removed.has_value()) {
    err << "error: " << removed.error().message() << "\n";
    return kExitNoReply;
  }
  out << "removed " << *removed << " of " << parsed->positional.size() << " devices from "
      << blacklist::kUserWeightKey << "\n";
  return kExitOk;
}

}  // namespace rampart::ctl
