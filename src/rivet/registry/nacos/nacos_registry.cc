/*
 * Answers service lookups from a cache that a Nacos subscription keeps current, and passes
 * registrations straight to the naming client. The first GetServices for a name puts a pending
 * entry into local_cache_, fetches, publishes the list and then calls Subscribe; after that
 * OnUpdate stores each list the client reports. cache_mu_ guards the entries and subscribe_mu_ the
 * records that Stop walks. Neither is held during a call to the naming client, whose callback
 * takes cache_mu_ itself.
 */
#include "rivet/registry/nacos/nacos_registry.h"

#include <fmt/format.h>

#include <limits>

#include "base/mutex.h"
#include "rivet/registry/nacos/nacos_errors.h"
#include "rivet/settings.h"

namespace rampart::rivet {
namespace {

constexpr double kInstanceWeight = 10.0;

uint64_t ParsePort(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 still fits
    // and gives the largest uint64_t, while digit 6 lowers the bound to 1844674407370955160 and
    // the result is 0.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The naming client's lines go to the framework's console logger as it is at
// the time of each line, so that SetLogger applies to them as to rivet's own.
class FrameworkLogger final : public logging::Logger {
 public:
  bool Enabled(logging::ConsoleLevel level) const override { return GetLogger()->Enabled(level); }
  void Write(logging::ConsoleLevel level, std::string_view message) override {
    GetLogger()->Write(level, message);
  }
};

}  // namespace

std::pair<std::string, uint64_t> ParseAddr(std::string_view addr) {
  size_t colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos) {
    return {"", 0};
  }
  return {std::string(addr.substr(0, colon)), ParsePort(addr.substr(colon + 1))};
}

Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                               const std::string& server_addr,
                                                               uint64_t server_port) {
  return NewRegistryWithDefaultConfig(namespace_id, server_addr, server_port, NacosServerAccess{});
}

Result<std::shared_ptr<Registry>> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                               const std::string& server_addr,
                                                               uint64_t server_port,
                                                               const NacosServerAccess& access) {
  nacos::NamingClientConfig config;
  config.namespace_id = namespace_id;
  config.timeout_ms = 10000;
  config.listen_interval_ms = 30000;
  config.update_thread_num = 20;
  config.not_load_cache_at_start = true;
  config.update_cache_when_empty = true;
  config.username = access.username;
  config.password = access.password;
  config.tls_ca_file = access.tls_ca_file;
  nacos::NamingServerConfig server;
  server.ip_addr = server_addr;
  server.port = server_port;
  server.context_path = access.context_path;
  server.scheme = access.scheme;
  return NewRegistry(config, {server});
}

Result<std::shared_ptr<Registry>> NewRegistry(const nacos::NamingClientConfig& client_config,
                                              const std::vector<nacos::NamingServerConfig>& server_configs) {
  // Works on a copy, so that a missing logger can be filled in without touching the caller's
  // configuration.
  nacos::NamingClientConfig config = client_config;
  if (!config.logger) config.logger = std::make_shared<FrameworkLogger>();
  ASSIGN_OR_RETURN(std::unique_ptr<nacos::NamingClient> client,
                   nacos::NewNamingClient(config, server_configs));
  return std::shared_ptr<Registry>(std::make_shared<NacosRegistry>(std::move(client)));
}

NacosRegistry::NacosRegistry(std::unique_ptr<nacos::NamingClient> client) : client_(std::move(client)) {}

Status NacosRegistry::Register(const ServiceInfo& info) {
  auto [ip, port] = ParseAddr(info.addr);
  // Port 0 stands for whatever ParseAddr could not use, so "host:0" is refused just like "host".
  if (port == 0) return Status::InvalidArgument(fmt::format(kInvalidServiceAddr, info.addr));
  nacos::RegisterInstanceParam param;
  param.ip = ip;
  param.port = port;
  param.tenant = "";
  param.weight = kInstanceWeight;
  param.enable = true;
  param.healthy = true;
  param.cluster_name = cluster_;
  param.service_name = info.name;
  param.group_name = "";
  param.ephemeral = true;  // info.meta is not sent.
  Result<bool> done = client_->RegisterInstance(param);
  if (!done.has_value()) return done.error();
  if (!*done) return Status::Internal(kFailedToRegisterService);
  return Status::Ok();
}

Status NacosRegistry::Deregister(const ServiceInfo& info) {
  auto [ip, port] = ParseAddr(info.addr);
  if (port == 0) return Status::InvalidArgument(fmt::format(kInvalidServiceAddr, info.addr));
  nacos::DeregisterInstanceParam param;
  param.ip = ip;
  param.port = port;
  param.tenant = "";
  param.cluster = cluster_;
  param.service_name = info.name;
  param.group_name = "";
  param.ephemeral = true;
  Result<bool> done = client_->DeregisterInstance(param);
  if (!done.has_value()) return done.error();
  if (!*done) return Status::Internal(kFailedToDeregisterService);
  return Status::Ok();
}

std::vector<ServiceInfo> NacosRegistry::ToServiceInfos(
    const std::string& service_name, const std::vector<nacos::NamingInstance>& instances) const {
  std::vector<ServiceInfo> out;
  for (const nacos::NamingInstance& inst : instances) {
    if (!inst.valid || !inst.enabled) continue;
    ServiceInfo info;
    info.addr = inst.ip + ":" + std::to_string(inst.port);
    info.key = service_name + "@" + info.addr;
    info.name = service_name;
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<ServiceInfo> NacosRegistry::GetServices(const std::string& service_name) {
  std::shared_ptr<CacheEntry> mine;
  {
    base::MutexLock lock(cache_mu_);
    auto it = local_cache_.find(service_name);
    if (it != local_cache_.end()) {
      // This reference keeps the entry alive while waiting, because a failed fetch erases it from
      // the map.
      std::shared_ptr<CacheEntry> entry = it->second;
      while (entry->state == CacheEntry::State::kPending) cache_cv_.Wait(cache_mu_);
      return entry->list;  // Empty when the fetch it waited for failed.
    }
    // Inserted under the same lock as the lookup, so exactly one caller finds the name absent and
    // becomes its fetcher. That caller must move the entry out of the pending state, or the others
    // wait forever.
    mine = std::make_shared<CacheEntry>();
    local_cache_.emplace(service_name, mine);
  }

  // The lock is released by now, so a slow answer for this name does not hold up lookups of other
  // names.
  nacos::SelectInstancesParam param;
  param.clusters = {cluster_};
  param.service_name = service_name;
  param.group_name = "";
  param.healthy_only = true;
  Result<std::vector<nacos::NamingInstance>> selected = client_->SelectInstances(param);
  std::vector<nacos::NamingInstance> instances;
  // The client reports a service without instances as an error with the text kInstanceListEmpty.
  // That counts as a valid answer here: the empty list is cached and subscribed to, so a later
  // update can fill it.
  if (selected.has_value()) {
    instances = std::move(*selected);
  } else if (selected.error().message() != nacos::kInstanceListEmpty) {
    GetLogger()->Errorf(kFailedToSelectInstances, selected.error().message());
    {
      // Forget the failed fetch so that the next call asks again; those
      // waiting for it get the empty list.
      base::MutexLock lock(cache_mu_);
      mine->state = CacheEntry::State::kFailed;
      auto it = local_cache_.find(service_name);
      // Erases only this fetch's own entry, not one that has since taken its place.
      if (it != local_cache_.end() && it->second == mine) local_cache_.erase(it);
    }
    cache_cv_.SignalAll();
    return {};
  }

  std::vector<ServiceInfo> result = ToServiceInfos(service_name, instances);
  {
    base::MutexLock lock(cache_mu_);
    mine->list = result;
    mine->state = CacheEntry::State::kReady;
  }
  // Wakes all waiters because the condition variable is shared by all names; each one checks its
  // own entry again and goes back to waiting if that is still pending.
  cache_cv_.SignalAll();
  // Reached only by the caller that fetched, and a ready entry is not erased, so a name is
  // subscribed to once.
  Subscribe(service_name);
  return result;
}

void NacosRegistry::Subscribe(const std::string& service_name) {
  size_t index;
  {
    base::MutexLock lock(subscribe_mu_);
    // Remembers an index rather than a reference, since a push_back from another thread may move
    // the vector's elements. The index stays valid because records are only appended.
    index = subscribe_params_.size();
    subscribe_params_.push_back({service_name, {cluster_}, 0});
  }
  nacos::SubscribeParam param;
  param.service_name = service_name;
  param.clusters = {cluster_};
  param.group_name = "";
  // Captures the name by value, as the callback runs after this call's argument may be gone. The
  // raw `this` relies on the client being destroyed before the cache members.
  param.callback = [this, service_name](const std::vector<nacos::NamingInstance>& services,
                                        const Status& /*error: not looked at*/) {
    OnUpdate(service_name, services);
  };
  Result<nacos::SubscriptionId> id = client_->Subscribe(param);
  if (!id.has_value()) {
    GetLogger()->Errorf(kFailedToSubscribe, service_name, id.error().message());
    return;
  }
  base::MutexLock lock(subscribe_mu_);
  subscribe_params_[index].id = *id;
}

void NacosRegistry::OnUpdate(const std::string& service_name,
                             const std::vector<nacos::NamingInstance>& services) {
  auto entry = std::make_shared<CacheEntry>();
  entry->state = CacheEntry::State::kReady;
  // An empty update is stored as a ready, empty list, so lookups return nothing without asking the
  // client again.
  if (!services.empty()) entry->list = ToServiceInfos(service_name, services);
  {
    // Replaced whole: a reader holds either the old list or the new one.
    base::MutexLock lock(cache_mu_);
    // operator[] creates a null slot for an absent name, hence the null test that follows.
    auto& slot = local_cache_[service_name];
    if (slot && slot->state == CacheEntry::State::kPending) {
      // A pending entry is filled in place because waiters hold this very object; with a new one
      // in the slot they would not see the update.
      slot->list = entry->list;
      slot->state = CacheEntry::State::kReady;
    } else {
      slot = std::move(entry);
    }
  }
  cache_cv_.SignalAll();
}

void NacosRegistry::Stop() {
  std::vector<SubscribeParamEntry> params;
  {
    base::MutexLock lock(subscribe_mu_);
    // Works from a copy, so subscribe_mu_ is free while the client is called and a concurrent
    // Subscribe can still add its record.
    params = subscribe_params_;
  }
  for (const SubscribeParamEntry& p : params) {
    Status s = client_->Unsubscribe(p.id);
    if (!s.ok()) GetLogger()->Errorf(kFailedToUnsubscribe, p.service_name, s.message());
  }
}

}  // namespace rampart::rivet
