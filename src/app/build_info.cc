/*
 * Joins build time, commit hash, toolchain name and version into one string without a trailing
 * newline.
 */
#include "app/build_info.h"

namespace rampart::app {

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

}  // namespace rampart::app
