/*
 * Joins the build constants into one line of text, and passes version and commit hash to the admin
 * library for the default metrics registry.
 */
#include "service/build_info.h"

#include "admin/process_metrics.h"
#include "metrics/metrics.h"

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

void AddBuildInfoMetric() { admin::AddBuildInfoMetric(metrics::Metrics::Default(), VERSION, GITHASH); }

}  // namespace rampart::service
