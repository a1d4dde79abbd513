// Build information stamped into the executable at build time.
#pragma once

#include <string>

namespace rampart::service {

extern const char* const VERSION;            // the project's version, "0.1.0"
extern const char* const BUILDTIME;          // YYYYMMDD.hhmmss
extern const char* const GITHASH;            // 8 hex digits
extern const char* const TOOLCHAIN_NAME;     // "GCC"
extern const char* const TOOLCHAIN_VERSION;  // "12.2.0 linux/x86_64"

// "Build Time: ..., Git Commit Hash: ..., GCC Version: ..." without newline.
std::string GetBuildInfo();

// Adds rampart_build_info{version,commit} to the default metrics registry.
void AddBuildInfoMetric();

}  // namespace rampart::service
