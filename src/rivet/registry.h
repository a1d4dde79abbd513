// Service registry: where a rivet server announces the address it serves on
// and callers look up the instances of a service.
//
// The framework holds one process-wide Registry (RegisterRegistry/GetRegistry
// in rivet/settings.h); until another is registered it is the in-memory
// DefaultRegistry below. A server calls Register when it starts serving and
// Deregister when it closes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace rampart::rivet {

// The record by which one service instance is known to a registry.
struct ServiceInfo {
  std::string key;   // Names one instance; a server leaves it empty.
  std::string name;  // The service name.
  std::string addr;  // The instance's address: host, ":", port.
  std::map<std::string, std::string> meta;  // Free metadata; a server leaves it empty.

  friend bool operator==(const ServiceInfo&, const ServiceInfo&) = default;
};

// A naming service. Implementations are thread-safe: Register and Deregister
// come from a server's serve and close stages, GetServices from any number of
// threads at once.
class Registry {
 public:
  virtual ~Registry() = default;

  // Withdraws `info`. Error text is part of the interface of each implementation.
  virtual Status Deregister(const ServiceInfo& info) = 0;
  // The known instances of `service_name`; empty when there are none or the
  // lookup failed. The returned list is the caller's own copy.
  virtual std::vector<ServiceInfo> GetServices(const std::string& service_name) = 0;
  // Announces `info`.
  virtual Status Register(const ServiceInfo& info) = 0;
  // Ends whatever the registry keeps running (subscriptions); registration
  // state is left as it is.
  virtual void Stop() = 0;
};

// The registry in force until another one is registered: Register and
// Deregister succeed without doing anything, GetServices returns an empty
// list for every name, Stop does nothing. Stateless, thread-safe.
class DefaultRegistry final : public Registry {
 public:
  Status Deregister(const ServiceInfo& info) override;
  std::vector<ServiceInfo> GetServices(const std::string& service_name) override;
  Status Register(const ServiceInfo& info) override;
  void Stop() override;
};

}  // namespace rampart::rivet
