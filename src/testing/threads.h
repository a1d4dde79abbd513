// Test helper: the threads of this process by name (/proc/self/task/*/comm), so that a
// test can see that an object's threads are gone once it was closed or destroyed.
#pragma once

#include <dirent.h>

#include <fstream>
#include <string>
#include <string_view>

namespace rampart::testing {

// Threads of this process whose name (at most 15 characters) starts with `prefix`.
inline int ThreadsNamed(std::string_view prefix) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace rampart::testing
