// The Nacos registry: a rivet Registry over the Nacos naming client
// (nacos/naming_client.h). A server
// registers itself as an ephemeral instance (weight 10, default group,
// cluster empty); lookups are cached per service name and kept current by a
// subscription.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "nacos/naming_client.h"
#include "rivet/registry.h"

namespace rampart::rivet {

// Makes the naming client for one server at `server_addr`:`server_port`
// (context path "/nacos") in namespace `namespace_id`, with a 10 s request
// time-out, a 30 s listen interval, 20 update threads, no disk cache at start
// and empty answers replacing cached lists, then the registry over it.
// Error: the naming client's, e.g. when the server cannot be reached.
Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                               const std::string& server_addr,
                                                               uint64_t server_port);

// How the one server is reached beyond its address. The defaults are those above.
struct NacosServerAccess {
  std::string scheme = "http";          // or "https"
  std::string context_path = "/nacos";
  std::string tls_ca_file;              // for https; empty: the system's store
  std::string username;                 // empty: anonymous
  std::string password;                 // never logged
};

// The same, with the server reached as `access` says. A refused login fails
// the creation: "nacos login at HOST:PORT failed: HTTP 403: <server's text>".
Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                               const std::string& server_addr,
                                                               uint64_t server_port,
                                                               const NacosServerAccess& access);

// The same from a ready client configuration and server list. Without a
// logger in `client_config`, the naming client logs through GetLogger().
Result<std::shared_ptr<Registry>> NewRegistry(const nacos::NamingClientConfig& client_config,
                                              const std::vector<nacos::NamingServerConfig>& server_configs);

// "host:port" -> (host, port). Unless `addr` has exactly one ":", the result
// is ("", 0); the host is taken as it is (also empty); the port is 0 when it
// is not an unsigned decimal number.
std::pair<std::string, uint64_t> ParseAddr(std::string_view addr);

// Thread-safe. Logs through the framework's console logger (GetLogger()).
class NacosRegistry final : public Registry {
 public:
  explicit NacosRegistry(std::unique_ptr<nacos::NamingClient> client);

  // Error "invalid service addr[<addr>]" for an address without port, the
  // naming client's error unchanged, or "failed to register service" when
  // it answers neither success nor error.
  Status Register(const ServiceInfo& info) override;
  // As Register; the last text is "failed to deregister service".
  Status Deregister(const ServiceInfo& info) override;
  // The healthy, enabled instances of `service_name`, from the cache when
  // present. The first call for a name asks the naming client (concurrent
  // callers wait for that one answer) and subscribes to changes. When that
  // first fetch fails, every caller waiting for it gets an empty list and the
  // next call asks again.
  std::vector<ServiceInfo> GetServices(const std::string& service_name) override;
  // Withdraws every subscription made, in order, logging each failure.
  void Stop() override;

 private:
  struct CacheEntry {
    // Under cache_mu_.
    enum class State { kPending, kReady, kFailed } state = State::kPending;
    std::vector<ServiceInfo> list;  // Set once ready; never changed after.
  };
  struct SubscribeParamEntry {
    std::string service_name;
    std::vector<std::string> clusters;
    nacos::SubscriptionId id = 0;  // 0: the subscription was not made.
  };

  std::vector<ServiceInfo> ToServiceInfos(const std::string& service_name,
                                          const std::vector<nacos::NamingInstance>& instances) const;
  void Subscribe(const std::string& service_name);
  void OnUpdate(const std::string& service_name, const std::vector<nacos::NamingInstance>& services);

  const std::string cluster_;  // Handed to every call of the naming client; empty.

  base::Mutex cache_mu_;
  base::CondVar cache_cv_;  // An entry left the pending state.
  std::map<std::string, std::shared_ptr<CacheEntry>> local_cache_ GUARDED_BY(cache_mu_);

  base::Mutex subscribe_mu_;
  std::vector<SubscribeParamEntry> subscribe_params_ GUARDED_BY(subscribe_mu_);

  // Last: its threads call OnUpdate, so it is destroyed (and joined) first.
  const std::unique_ptr<nacos::NamingClient> client_;
};

}  // namespace rampart::rivet
