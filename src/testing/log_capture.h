// Sends the process logger's lines (logging/logger.h) to a temporary file while alive,
// for tests of what the daemon logs. One at a time per process.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace rampart::testing {

class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/rampart_test_log_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    logging::SetOutputFdForTest(fd_);
  }
  ~LogCapture() {
    logging::SetOutputFdForTest(2);
    close(fd_);
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, as written.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // How many lines written so far contain `text`.
  int Count(const std::string& text) const {
    std::istringstream in(Text());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
  }

  // The messages written so far as "LEVEL message": of each line "time\tLEVEL\tsource\tmessage",
  // the level and the message (stack lines left out).
  std::vector<std::string> Entries() const {
    std::istringstream in(Text());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> cols;
      std::stringstream ss(line);
      std::string col;
      while (std::getline(ss, col, '\t')) cols.push_back(col);
      if (cols.size() >= 4) out.push_back(cols[1] + " " + line.substr(line.find(cols[2]) + cols[2].size() + 1));
    }
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace rampart::testing
