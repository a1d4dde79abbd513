// Running peer programs and finding the tree's files, for tests. The build runs tests with
// RAMPART_SOURCE_DIR and RAMPART_BINARY_DIR set (cmake/modules.cmake).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace rampart::testing {

// `relative` under the source tree ("." when RAMPART_SOURCE_DIR is not set).
inline std::string SourcePath(const std::string& relative) {
  const char* root = std::getenv("RAMPART_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

// `relative` under the build tree ("." when RAMPART_BINARY_DIR is not set).
inline std::string BinaryPath(const std::string& relative) {
  const char* root = std::getenv("RAMPART_BINARY_DIR");
  return std::string(root != nullptr ? root : ".") + "/" + relative;
}

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally (or could not start)
  std::string output;  // standard output and error together
};

// Runs `command` through the shell and waits for it to end.
inline CommandResult RunShell(const std::string& command) {
  CommandResult result;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    result.output = "popen failed";
    return result;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.output.append(buf, n);
  const int status = pclose(p);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace rampart::testing
