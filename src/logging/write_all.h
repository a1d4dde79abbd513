// Writes a whole buffer to a file descriptor, retrying short writes and EINTR.
// Failures are dropped: a logger never reports its own output errors.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace rampart::logging {

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace rampart::logging
