#include "rivet/registry.h"

namespace rampart::rivet {

Status DefaultRegistry::Deregister(const ServiceInfo& /*info*/) { return Status::Ok(); }

std::vector<ServiceInfo> DefaultRegistry::GetServices(const std::string& /*service_name*/) {
  // The default registry's list of services starts empty and nothing adds to it.
  return {};
}

Status DefaultRegistry::Register(const ServiceInfo& /*info*/) { return Status::Ok(); }

void DefaultRegistry::Stop() {}

}  // namespace rampart::rivet
