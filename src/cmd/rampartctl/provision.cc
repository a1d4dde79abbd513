// rampartctl provision: creates the login logstore with the index the device query needs,
// through the log-service library's provisioning operations. Safe to run again: an existing
// logstore is left as it is ("was exist"), and gets the index only if it has none.
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "login/login_store.h"
#include "cmd/rampartctl/commands.h"
#include "config/config.h"
#include "logstore/client.h"
#include "logstore/errors.h"
#include "logstore/json_decode.h"
#include "logstore/provision.h"

namespace rampart::ctl {
namespace {

// 1 when the service answered with an error, 2 when it could not be reached.
int ExitFor(const Status& s) { return s.code() == StatusCode::kUnavailable ? kExitNoReply : kExitErrorReply; }

// Creates the definition's index on a logstore that has none. True when it has one now.
Result<bool> AddMissingIndex(logstore::LogProject& project, const logstore::LogStoreJSONDefine& define) {
  logstore::ServiceError error;
  logstore::LogProject::Request get{.method = "GET", .path = "/logstores/" + define.name + "/index"};
  if (project.Send(get, &error).has_value()) return false;
  if (error.http_status != 404) return error.ToStatus();
  std::map<std::string, logstore::IndexKey> keys;
  for (const auto& [field, key_define] : define.indexs) keys[field] = logstore::ToIndexKey(key_define);
  RETURN_IF_ERROR(logstore::CreateIndexForLogStore(logstore::LogStore(&project, define.name), keys));
  return true;
}

}  // namespace

int RunProvision(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] = "usage: rampartctl provision [--settle SECONDS] [--config PATH | PATH]\n";
  std::optional<ParsedArgs> parsed = ParseArgs(args, {"settle", "config"}, err);
  if (!parsed) return kExitUsage;
  if (parsed->positional.size() > 1 || (parsed->positional.size() == 1 && parsed->Get("config"))) {
    err << kUsage;
    return kExitUsage;
  }
  const std::string path = parsed->positional.empty() ? ConfigPath(*parsed) : parsed->positional[0];
  // --settle is the pause after a creation before the index is made: the service needs it.
  ParsedArgs settle_as_timeout;
  if (std::optional<std::string> s = parsed->Get("settle")) settle_as_timeout.options.emplace_back("timeout", *s);
  std::optional<std::chrono::milliseconds> settle =
      ParseTimeout(settle_as_timeout, std::chrono::seconds(15), err);
  if (!settle) return kExitUsage;

  config::Config cfg;
  if (Status s = config::LoadConfigByFile(path, cfg); !s.ok()) {
    err << s.message() << "\n";
    return kExitBadConfig;
  }
  logstore::LogProject project(cfg.sls.name, cfg.sls.endpoint, cfg.sls.access_key_id, cfg.sls.access_key_secret);
  if (Status s = logstore::CreateLogStoreByJSONString(project, login::kLoginRecordStoreDefinition, *settle); !s.ok()) {
    err << "error: " << s.message() << "\n";
    return ExitFor(s);
  }
  std::vector<logstore::LogStoreJSONDefine> defines;
  logstore::JsonDecode(login::kLoginRecordStoreDefinition, defines);
  for (const logstore::LogStoreJSONDefine& define : defines) {
    Result<bool> added = AddMissingIndex(project, define);
    if (!added.has_value()) {
      err << "error: " << fmt::format(logstore::kAddIndexFailedFmt, define.name, added.error().message()) << "\n";
      return ExitFor(added.error());
    }
    if (*added) out << "added the index of the existing logstore " << define.name << "\n";
    out << "ok: logstore " << define.name << " of project " << cfg.sls.name << " at " << project.base_url()
        << " is ready for rampart\n";
  }
  return kExitOk;
}

}  // namespace rampart::ctl
