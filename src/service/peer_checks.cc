/*
 * Finds how far each configured peer can be reached and reports the outcome as a PeerCheck.
 * CheckPeers runs the checks one after another on the caller's thread. Most begin with a bare
 * net::ProbeConnect, so that a name, TCP or TLS failure is told apart from a refusal by the peer,
 * and then talk to the peer through the daemon's own client classes. Every way out goes through
 * Failed or Passed, and DescribePeerCheck turns the result into one line of text.
 */
#include "service/peer_checks.h"

#include <set>
#include <string_view>

#include "login/kafka_options.h"
#include "login/login_recorder.h"
#include "login/login_store.h"
#include "blacklist/redis_init.h"
#include "kafka/probe.h"
#include "logstore/project.h"
#include "nacos/nacos_http.h"
#include "net/connect_probe.h"
#include "redis/client.h"

namespace rampart::service {
namespace {

constexpr char kStepAuthentication[] = "authentication";
constexpr char kStepAuthorisation[] = "authorisation";
constexpr char kStepRequest[] = "request";

// `step` must not be empty: PeerCheck::ok() takes an empty failed_step for success, which is what
// Passed relies on.
PeerCheck Failed(std::string peer, std::string step, std::string why) {
  return {std::move(peer), std::move(step), std::move(why)};
}

PeerCheck Passed(std::string peer, std::string what) { return {std::move(peer), "", std::move(what)}; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The comma is added only once `out` holds text: {"a:1", "b:2"} gives "a:1,b:2", and an empty list
// gives "".
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The URL without its query (webhook URLs carry tokens there).
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// The options are converted before any connection is tried, so a bad Kafka configuration is
// reported as step "configuration" even when no broker can be reached.
PeerCheck CheckKafka(const config::KafkaConfig& conf, std::chrono::milliseconds timeout) {
  const std::string peer = "kafka " + Join(conf.brokers);
  Result<kafka::Options> options = login::KafkaOptionsFromConfig(conf);
  if (!options.has_value()) return Failed(peer, "configuration", options.error().message());
  // The first broker that takes a TCP connection will do; if none does, the first one's reason.
  net::ConnectProbe first;
  bool reached = false;
  for (const std::string& broker : conf.brokers) {
    // Brokers are listed without a scheme, and the probe takes a URL. With http it stops at the
    // TCP connect; the brokers' own security protocol is left to ProbeCluster below.
    net::ConnectProbe p = net::ProbeConnect("http://" + broker, "", timeout);
    if (p.ok()) {
      reached = true;
      break;
    }
    // Relies on a default-made probe being ok(): the first failure replaces it and later ones
    // leave it alone. If brokers 1 and 2 both fail, the reason reported is that of broker 1.
    if (first.ok()) first = p;
  }
  if (!reached) return Failed(peer, first.failed_step, first.reason);
  kafka::ClusterProbe probe = kafka::ProbeCluster(*options, timeout);
  if (!probe.ok()) return Failed(peer, probe.failed_step, probe.reason);
  return Passed(peer, options->security.protocol + ", " + probe.summary);
}

PeerCheck CheckLogService(const config::SLSConfig& sls, std::chrono::milliseconds timeout) {
  const std::string url = sls.endpoint.find("://") == std::string::npos ? "http://" + sls.endpoint : sls.endpoint;
  const std::string peer = "log service " + sls.endpoint;
  if (net::ConnectProbe p = net::ProbeConnect(url, "", timeout); !p.ok()) return Failed(peer, p.failed_step, p.reason);
  logstore::ProjectOptions options;
  options.client.connect_timeout = timeout;
  options.client.read_timeout = timeout;
  options.client.request_timeout = timeout;
  logstore::Project project(login::LogStoreOptions(sls), options);
  Result<logstore::LogStore> store = project.GetLogStore(login::kLoginRecordStore);
  // Closed before the result is looked at, so that the failing returns below pass through it too.
  project.CloseProducer();
  if (!store.has_value()) {
    const Status& e = store.error();
    // The error's code picks the step. A missing project or logstore counts as authorisation,
    // because by then the service has been reached and has answered; codes not named here fall
    // through to "request".
    if (e.code() == StatusCode::kNotFound) return Failed(peer, kStepAuthorisation, e.message());
    if (e.code() == StatusCode::kUnauthenticated || e.code() == StatusCode::kResourceExhausted) {
      return Failed(peer, kStepAuthentication, e.message());
    }
    return Failed(peer, kStepRequest, e.message());
  }
  return Passed(peer, "signed read of project " + sls.name + ", logstore " + login::kLoginRecordStore);
}

PeerCheck CheckRedis(const config::RedisConfig& conf, std::chrono::milliseconds timeout) {
  Result<redis::Options> options = blacklist::RedisOptionsFromConfig(conf);
  if (!options.has_value()) return Failed("redis " + conf.addr, "configuration", options.error().message());
  const std::string addr = options->host + ":" + std::to_string(options->port);
  // Behind sentinels the master is whichever they name: the client's lookup is the check.
  const bool sentinels = !options->sentinels.empty();
  const std::string peer = sentinels ? "redis master " + conf.master_name + " (sentinels)" : "redis " + addr;
  if (!sentinels) {
    const std::string host = Contains(options->host, ":") ? "[" + options->host + "]" : options->host;
    net::ConnectProbe p = net::ProbeConnect("http://" + host + ":" + std::to_string(options->port), "", timeout);
    if (!p.ok()) return Failed(peer, p.failed_step, p.reason);
  }
  // A single PING needs one connection only.
  options->pool_size = 1;
  options->dial_timeout = timeout;
  options->failover_wait = std::chrono::milliseconds(0);
  redis::Client client(*options);
  if (Status ping = client.Ping(); !ping.ok()) {
    // The line names the server already: the error's own "redis HOST:PORT: " and,
    // for a refused login, its "AUTH ... refused: " are left out.
    std::string m = ping.message();
    const std::string own = "redis " + redis::Endpoint{options->host, options->port}.ToString() + ": ";
    // This prefix has to go first: the test for "AUTH" below looks at the start of what remains.
    if (m.starts_with(own)) m.erase(0, own.size());
    if (m.starts_with("AUTH")) {
      // The 10 is the length of " refused: ". "AUTH refused: WRONGPASS x" becomes "WRONGPASS x",
      // so the word AUTH may be gone when the step is chosen below; the status code and the
      // server's own words then decide.
      if (size_t why = m.find(" refused: "); why != std::string::npos) m.erase(0, why + 10);
    }
    // A refused AUTH, or a refused SELECT (FailedPrecondition: the login's rights).
    const bool auth = ping.code() == StatusCode::kUnauthenticated ||
                      ping.code() == StatusCode::kFailedPrecondition || Contains(m, "WRONGPASS") ||
                      Contains(m, "NOAUTH") || Contains(m, "AUTH") ||
                      Contains(m, "invalid password") || Contains(m, "invalid username");
    return Failed(peer, auth ? kStepAuthentication : kStepRequest, m);
  }
  const std::string reached = sentinels ? ", master " + client.master() : "";
  return Passed(peer, (conf.password.empty() ? "PING" : "AUTH, PING") + reached);
}

PeerCheck CheckNacos(const config::NacosConfig& conf, std::chrono::milliseconds timeout) {
  const std::string addr = conf.ip + ":" + std::to_string(conf.port);
  const std::string peer = "nacos " + addr;
  // The CA file goes to the probe as well as to the client below, so both judge an https server by
  // the same configured authority.
  net::ConnectProbe p = net::ProbeConnect(conf.scheme + "://" + addr, conf.tls_ca_file, timeout);
  if (!p.ok()) return Failed(peer, p.failed_step, p.reason);
  nacos::NamingServerConfig server{conf.ip, conf.port, conf.context_path, conf.scheme};
  nacos::NacosHttp http({server}, nullptr, {conf.username, conf.password, conf.tls_ca_file});
  if (Status s = http.Probe(timeout); !s.ok()) {
    // A failed login is told from a failed request only by how the message begins. This text must
    // stay the same as the one the Nacos client puts in its login errors, or refused logins will
    // be reported as "request".
    return Failed(peer, s.message().starts_with("nacos login at ") ? kStepAuthentication : kStepRequest, s.message());
  }
  return Passed(peer, conf.username.empty() ? "server UP" : "login as " + conf.username + ", server UP");
}

}  // namespace

// Redis has no condition and is checked for every configuration; the other peers are left out when
// they are not configured.
std::vector<PeerCheck> CheckPeers(const config::Config& cfg, std::chrono::milliseconds timeout) {
  std::vector<PeerCheck> out;
  if (cfg.has_kafka) out.push_back(CheckKafka(cfg.kafka, timeout));
  if (cfg.has_sls) out.push_back(CheckLogService(cfg.sls, timeout));
  out.push_back(CheckRedis(cfg.redis, timeout));
  if (!cfg.nacos.ip.empty()) out.push_back(CheckNacos(cfg.nacos, timeout));
  std::set<std::string> seen;
  for (const auto& [mailbox, url] : cfg.mails) {
    const std::string shown = WithoutQuery(url);
    if (!seen.insert(shown).second) continue;
    // Only the connection: a request could alert someone.
    net::ConnectProbe p = net::ProbeConnect(url, "", timeout);
    out.push_back(p.ok() ? Passed("webhook " + shown, url.starts_with("https") ? "TCP connect, TLS handshake"
                                                                              : "TCP connect")
                         : Failed("webhook " + shown, p.failed_step, p.reason));
  }
  return out;
}

// `detail` has two meanings, told apart by ok(): what was checked, shown in brackets, or the
// reason of the failure.
std::string DescribePeerCheck(const PeerCheck& check) {
  if (check.ok()) return check.peer + ": ok (" + check.detail + ")";
  return check.peer + ": " + check.failed_step + " failed: " + check.detail;
}

}  // namespace rampart::service
