// rampartctl ipdisable: calls IPDisable for one lobby-server address and
// prints the reply.
#include <unistd.h>

#include <fstream>
#include <ostream>

#include "blacklist/caller_tokens.h"
#include "cmd/rampartctl/commands.h"
#include "config/config.h"
#include "pb/pb.h"
#include "rivet/client.h"

namespace rampart::ctl {
namespace {

// The address to dial for a configured rivet_addr: a wildcard or empty host is this host.
std::string DialAddress(const std::string& listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return listen;
  const std::string host = listen.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") {
    return "127.0.0.1" + listen.substr(colon);
  }
  return listen;
}

// The token a config gives rampartctl: its rivet_tokens entry named
// "rampartctl", else the first entry; empty without entries.
std::string ConfiguredToken(const config::Config& cfg) {
  for (const config::RivetToken& t : cfg.rivet_tokens) {
    if (t.name == "rampartctl") return t.token;
  }
  return cfg.rivet_tokens.empty() ? std::string() : cfg.rivet_tokens.front().token;
}

}  // namespace

int RunIPDisable(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] =
      "usage: rampartctl ipdisable [--config PATH] [--addr ADDR] [--service NAME] [--ext TEXT] "
      "[--timeout SECONDS] [--token-file PATH] [--dry-run] IP\n"
      "       (--addr and --service default to the config's rivet_addr and name)\n";
  std::optional<ParsedArgs> parsed =
      ParseArgs(args, {"config", "addr", "service", "ext", "timeout", "token-file"}, err, {"dry-run"});
  if (!parsed) return kExitUsage;
  std::optional<std::string> addr = parsed->Get("addr");
  std::optional<std::string> service = parsed->Get("service");
  std::string token;
  // The configuration named, or else the one the lookup finds when it exists and
  // --addr or --service is missing.
  std::optional<std::string> path = parsed->Get("config");
  if (!path && (!addr || !service) && access(ConfigPath(*parsed).c_str(), F_OK) == 0) {
    path = ConfigPath(*parsed);
  }
  if (path) {
    config::Config cfg;
    Status loaded = config::LoadConfigByFile(*path, cfg);
    if (!loaded.ok()) {
      err << loaded.message() << "\n";
      return kExitBadConfig;
    }
    if (!addr && !cfg.rivet_addr.empty()) addr = DialAddress(cfg.rivet_addr);
    if (!service && !cfg.service_name.empty()) service = cfg.service_name;
    token = ConfiguredToken(cfg);
  }
  if (std::optional<std::string> path = parsed->Get("token-file")) {
    std::ifstream in(*path, std::ios::binary);
    if (!in || !std::getline(in, token) || token.empty()) {
      err << "--token-file " << *path << ": cannot read a token from it\n";
      return kExitUsage;
    }
    if (token.back() == '\r') token.pop_back();
  }
  if (!addr || !service || parsed->positional.size() != 1) {
    err << kUsage;
    return kExitUsage;
  }
  // The log-service query runs for a while; allow it time.
  std::optional<std::chrono::milliseconds> timeout =
      ParseTimeout(*parsed, std::chrono::seconds(60), err);
  if (!timeout) return kExitUsage;

  pb::IPDisable request;
  request.SetIP(parsed->positional[0]);
  request.SetExt(parsed->Get("ext").value_or(""));

  Result<std::unique_ptr<rivet::Client>> client = rivet::Client::Dial(*addr);
  if (!client.has_value()) {
    err << "cannot connect to " << *addr << ": " << client.error().message() << "\n";
    return kExitNoReply;
  }
  pb::ReplyIPDisable reply;
  rivet::CallOptions options;
  options.timeout = *timeout;
  if (!token.empty()) options.meta.emplace(blacklist::kAuthorizationMetaKey, "Bearer " + token);
  if (parsed->Get("dry-run")) options.meta.emplace(blacklist::kDryRunMetaKey, "true");
  Status s = (*client)->Call(*service, "IPDisable", request, &reply, options);
  if (s.ok()) {
    out << "status: " << reply.GetStatus() << "\n";
    out << "message: " << reply.GetMsg() << "\n";
    return kExitOk;
  }
  if (s.code() == StatusCode::kInternal) {  // The server's error reply.
    err << "error: " << s.message() << "\n";
    return kExitErrorReply;
  }
  err << "no reply from " << *addr << ": " << s.message() << "\n";
  return kExitNoReply;
}

}  // namespace rampart::ctl
