#include "service/build_info.h"

#include "admin/process_metrics.h"

namespace rampart::service {

std::string GetBuildInfo() {
  std::string out = "Build Time: ";
  out += BUILDTIME;
  out += ", Git Commit Hash: ";
  out += GITHASH;
  out += ", ";
  out += TOOLCHAIN_NAME;
  out += " Version: ";
  out += TOOLCHAIN_VERSION;
  return out;
}

void AddBuildInfoMetric(metrics::Metrics& registry) { admin::AddBuildInfoMetric(registry, VERSION, GITHASH); }

}  // namespace rampart::service
