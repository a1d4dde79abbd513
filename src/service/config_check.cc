#include "service/config_check.h"

#include <fmt/format.h>

#include "service/health_check.h"
#include "login/kafka_options.h"
#include "mailrelay/mail_relay.h"
#include "blacklist/nacos_options.h"
#include "blacklist/redis_init.h"
#include "blacklist/rpc_service.h"
#include "base/json_escape.h"
#include "kafka/errors.h"
#include "logging/logger.h"
#include "net/listen.h"
#include "net/local_ip.h"
#include "net/peer_allow.h"
#include "nacos/naming_client.h"
#include "rivet/registry/nacos/nacos_errors.h"
#include "rivet/registry/nacos/nacos_registry.h"
#include "rivet/server.h"
#include "rivet/server_errors.h"
#include "smtp/relay_server.h"

namespace rampart::service {
namespace {

using Problems = std::vector<ConfigProblem>;

std::string Quoted(const std::string& s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

void CheckService(const config::Config& cfg, Problems& out) {
  Status s = config::CheckServiceConfig(cfg);
  if (!s.ok()) out.push_back({s.message(), ""});
  if (cfg.worker_count > kafka::kMaxWorkerCount) {
    out.push_back({fmt::format("config worker_count must be at most {}, got {}",
                               kafka::kMaxWorkerCount, cfg.worker_count),
                   kafka::kBadWorkerCountText});
  }
}

void CheckRivetAllow(const config::Config& cfg, Problems& out) {
  Result<net::PeerAllow> allow = net::PeerAllow::Parse(cfg.rivet_allow);
  if (!allow.has_value()) out.push_back({"config rivet_allow: " + allow.error().message(), ""});
}

// The security keys, their files and kafka.client_options, as librdkafka takes them.
void CheckKafka(const config::Config& cfg, Problems& out) {
  if (!cfg.has_kafka) return;
  Status s = login::CheckKafkaConfig(cfg.kafka);
  if (!s.ok()) out.push_back({s.message(), ""});
}

// How Nacos is reached: scheme, context path, login.
void CheckNacosAccess(const config::Config& cfg, Problems& out) {
  Status s = blacklist::CheckNacosConfig(cfg.nacos);
  if (!s.ok()) out.push_back({s.message(), ""});
}

// A listener's port and bind address, under the names of its keys; `start_line`
// is what the daemon logs when that listener cannot start.
void CheckListener(const std::string& port_key, const std::string& port,
                   const std::string& bind_key, const std::string& bind,
                   const std::string& start_line, Problems& out) {
  if (!net::ParsePort(port)) {
    out.push_back(
        {port_key + ": expected a port number from 0 to 65535, got " + Quoted(port), start_line});
  }
  if (!bind.empty() && !net::IsIPAddress(bind)) {
    out.push_back(
        {bind_key + ": expected an IP address such as 127.0.0.1 or ::1, got " + Quoted(bind),
         start_line});
  }
}

void CheckHttpListener(const config::Config& cfg, Problems& out) {
  CheckListener("http_port", cfg.http_port, "http_bind", cfg.http_bind,
                fmt::format(kHealthStartFailedFmt, cfg.http_port), out);
}

void CheckSmtpListener(const config::Config& cfg, Problems& out) {
  // The mail relay logs the listener's own error text.
  Status smtp = net::CheckListenAddress(cfg.smtp_bind, cfg.smtp_port);
  CheckListener("smtp_port", cfg.smtp_port, "smtp_bind", cfg.smtp_bind, smtp.message(), out);
}

// STARTTLS and its files (loaded), smtp_allow, smtp_require_auth: what the relay
// refuses before it listens.
void CheckMailRelay(const config::Config& cfg, Problems& out) {
  Result<smtp::RelaySetup> setup = smtp::PrepareRelay(mailrelay::MailRelayOptions(cfg));
  if (!setup.has_value()) out.push_back({setup.error().message(), ""});
}

// Serve splits rivet_addr at its ":" and registers the address in Nacos before it
// listens: a port that is not a number (or 0) fails the registration, one above
// 65535 the listener.
void CheckRivetAddr(const config::Config& cfg, Problems& out) {
  Result<std::string> addr = rivet::ResolveServeAddr(cfg.rivet_addr, net::GetLocalIPv4());
  if (!addr.has_value()) {
    out.push_back(
        {"rivet_addr: expected host:port with exactly one \":\", got " + Quoted(cfg.rivet_addr),
         fmt::format(blacklist::kServeFailedFmt, addr.error().message())});
    return;
  }
  const uint64_t port = rivet::ParseAddr(*addr).second;
  if (port >= 1 && port <= 65535) return;
  const Status failure =
      port == 0 ? Status::InvalidArgument(fmt::format(rivet::kInvalidServiceAddr, *addr))
                      .Wrap(rivet::kErrRegisterService)
                : Status::InvalidArgument("address " + *addr + ": invalid port");
  out.push_back({"rivet_addr: expected a port number from 1 to 65535 after the \":\", got " +
                     Quoted(cfg.rivet_addr),
                 fmt::format(blacklist::kServeFailedFmt, failure.message())});
}

// The redis record's keys, and with TLS its files, loaded as the client loads them.
void CheckRedis(const config::Config& cfg, Problems& out) {
  Result<redis::Options> options = blacklist::RedisOptionsFromConfig(cfg.redis);
  if (!options.has_value()) {
    out.push_back({options.error().message(), ""});
    return;
  }
  if (!options->tls.enabled) return;
  Result<std::unique_ptr<redis::TlsContext>> tls = redis::TlsContext::Create(options->tls);
  if (!tls.has_value()) out.push_back({tls.error().Wrap("redis").message(), ""});
}

void CheckNacos(const config::Config& cfg, Problems& out) {
  Status s = nacos::CheckNamingServers({{.ip_addr = cfg.nacos.ip, .port = cfg.nacos.port}});
  if (s.ok()) return;
  const std::string start_line = fmt::format(blacklist::kNacosFailedFmt, s.message());
  if (cfg.nacos.ip.empty()) {
    out.push_back(
        {"nacos.ip: empty; the RPC service registers with the Nacos server there", start_line});
  }
  if (cfg.nacos.port == 0 || cfg.nacos.port > 65535) {
    out.push_back({"nacos.port: expected a port number from 1 to 65535, got " +
                       std::to_string(cfg.nacos.port),
                   start_line});
  }
}

// Each check adds what it finds; a new check is one more entry. The order is
// that of the daemon's start (the mail relay checks its setup before its port,
// the RPC task Nacos before rivet_addr), so that the first problem is the one
// the daemon stopped at before this check existed.
using Check = void (*)(const config::Config&, Problems&);
constexpr Check kChecks[] = {CheckService, CheckRivetAllow,   CheckKafka,     CheckNacosAccess,
                             CheckRedis,   CheckHttpListener, CheckMailRelay, CheckSmtpListener,
                             CheckNacos,   CheckRivetAddr};

}  // namespace

std::vector<ConfigProblem> FindConfigProblems(const config::Config& cfg) {
  Problems out;
  for (Check check : kChecks) check(cfg, out);
  return out;
}

void RefuseToStart(const std::vector<ConfigProblem>& problems) {
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0 || !problems[i].start_line.empty()) LOG_ERROR("{}", problems[i].text);
  }
  const ConfigProblem& first = problems.front();
  LOG_PANIC("{}", first.start_line.empty() ? first.text : first.start_line);
}

}  // namespace rampart::service
