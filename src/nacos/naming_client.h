// The Nacos naming client: registers instances, keeps ephemeral ones alive
// with beats, selects healthy instances and reports changes of watched
// services. NamingClient is the interface the Nacos registry uses (tests put
// a fake behind it); NewNamingClient makes the real one, which speaks the
// naming server's v1 HTTP open API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "logging/console_logger.h"

namespace rampart::nacos {

// How the client behaves. Durations are in milliseconds.
struct NamingClientConfig {
  std::string namespace_id;          // Empty: the "public" namespace.
  uint64_t timeout_ms = 10000;       // Whole-request time-out (connect + answer), per server tried.
  uint64_t listen_interval_ms = 30000;  // How often a watched service is polled for changes.
  uint64_t beat_interval_ms = 0;     // First beat period; 0: 5000. Later periods follow the server.
  // Concurrent polls of watched services. This client polls them one after
  // another on one thread; kept so the setting has a home.
  int update_thread_num = 20;
  // This client keeps no disk cache, so a lookup always asks the server.
  bool not_load_cache_at_start = true;
  // True: an empty poll answer replaces a cached non-empty list (and is
  // reported). False: empty answers are ignored once a list was seen.
  bool update_cache_when_empty = false;
  // With a username: log in before the first call (POST <context>/v1/auth/users/login)
  // and send the token as "accessToken" on every call; it is renewed when 90 % of its
  // tokenTtl has passed and once more when the server answers 403 "token expired" or
  // "token invalid". Empty: anonymous, as against a server without authentication.
  std::string username;
  std::string password;  // Never logged.
  std::string tls_ca_file;  // CA bundle (PEM) for https servers; empty: the system's store.
  // Repeated beat failures of one instance: the first is logged, then at most one
  // line per this interval with the count, then one line when beats succeed again.
  uint64_t failure_log_interval_ms = 60000;
  // Where the client's lines go (failed beats and polls, registering again). Null: a
  // console logger without level, a line per call on standard output.
  std::shared_ptr<logging::Logger> logger;
};

// One naming server.
struct NamingServerConfig {
  std::string ip_addr;
  uint64_t port = 8848;
  std::string context_path = "/nacos";
  std::string scheme = "http";  // or "https"
};

// One instance as the server lists it.
struct NamingInstance {
  std::string instance_id;
  std::string ip;
  uint64_t port = 0;
  double weight = 0;
  bool healthy = false;
  bool enabled = false;
  bool valid = false;  // The server's healthy verdict (older servers send both).
  bool ephemeral = false;
  std::string cluster_name;
  std::string service_name;  // Without the "GROUP@@" prefix.
  std::map<std::string, std::string> metadata;

  friend bool operator==(const NamingInstance&, const NamingInstance&) = default;
};

struct RegisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  std::string tenant;  // Not sent: the namespace comes from the client configuration.
  double weight = 1.0;
  bool enable = true;
  bool healthy = true;
  std::map<std::string, std::string> metadata;
  std::string cluster_name;  // Empty: "DEFAULT".
  std::string service_name;
  std::string group_name;    // Empty: "DEFAULT_GROUP".
  bool ephemeral = true;
};

struct DeregisterInstanceParam {
  std::string ip;
  uint64_t port = 0;
  std::string tenant;
  std::string cluster;       // Empty: "DEFAULT".
  std::string service_name;
  std::string group_name;    // Empty: "DEFAULT_GROUP".
  bool ephemeral = true;
};

// SelectInstances's error for a service without any instance.
inline constexpr char kInstanceListEmpty[] = "instance list is empty!";

struct SelectInstancesParam {
  std::vector<std::string> clusters;  // Empty names are ignored; none: every cluster.
  std::string service_name;
  std::string group_name;
  bool healthy_only = true;
};

// Called with the service's whole instance list (unhealthy ones included,
// marked by `healthy`/`valid`) and an error that is OK in this client.
using SubscribeCallback =
    std::function<void(const std::vector<NamingInstance>& services, const Status& error)>;

struct SubscribeParam {
  std::string service_name;
  std::vector<std::string> clusters;
  std::string group_name;
  SubscribeCallback callback;
};

using SubscriptionId = uint64_t;

// Thread-safe. Destroying the client stops its threads (beats stop; the
// server expires the instances later) and waits for them; no callback runs
// after the destructor has returned.
class NamingClient {
 public:
  virtual ~NamingClient() = default;

  // Registers (upserts) an instance; an ephemeral one is then beaten at
  // once and at the interval the server asks for, and registered again when
  // the server no longer knows it. Result true: registered. Error: the
  // server refused or could not be reached.
  virtual Result<bool> RegisterInstance(const RegisterInstanceParam& param) = 0;
  // Stops the instance's beats, then deregisters it. Idempotent on the server.
  virtual Result<bool> DeregisterInstance(const DeregisterInstanceParam& param) = 0;
  // Asks the server for the service's instances and keeps the enabled ones
  // with weight > 0 (healthy ones only when `healthy_only`). Error
  // "instance list is empty!" when the service has no instance at all.
  virtual Result<std::vector<NamingInstance>> SelectInstances(const SelectInstancesParam& param) = 0;
  // Watches the service: the callback runs on the client's poll thread with
  // the first list fetched and then after every change. Error: closed
  // client or no callback.
  virtual Result<SubscriptionId> Subscribe(const SubscribeParam& param) = 0;
  // Withdraws a subscription. Error: not a current subscription.
  virtual Status Unsubscribe(SubscriptionId id) = 0;
};

// The checks NewNamingClient makes before it contacts anything: "no nacos server
// configured", or "invalid nacos server address <ip>:<port>" for an entry without
// an address or with a port outside 1..65535.
Status CheckNamingServers(const std::vector<NamingServerConfig>& servers);

// Makes the HTTP client and checks that one of `servers` answers its health
// probe. Errors: no server configured, a server entry without address or
// port, or "cannot reach nacos server ..." naming every server and cause.
Result<std::unique_ptr<NamingClient>> NewNamingClient(const NamingClientConfig& config,
                                                      const std::vector<NamingServerConfig>& servers);

}  // namespace rampart::nacos
