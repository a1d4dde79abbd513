/*
 * Turns a program path into an absolute directory by working on its text, asking the system just
 * for the current directory when the path is relative. ProgramDir passes its result through
 * CleanPath, so callers get one plain form.
 */
#include "config/path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace rampart::config {

std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // A leading ".." is kept in a relative path, as there is nothing to drop: "a/../../b" gives
      // "../b". In an absolute one it vanishes: "/../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> ProgramDir(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(argv0.substr(0, slash));
  // For "/prog" the slash is at 0 and nothing stands before it, which means the root.
  if (dir.empty()) dir = "/";
  if (dir.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      return Status::Internal(std::string("getwd: ") + std::strerror(errno));
    }
    dir = std::string(cwd) + "/" + dir;
  }
  return CleanPath(dir);
}

}  // namespace rampart::config
