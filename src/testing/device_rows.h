// Device codes and the log-service rows that carry them, for the IP-disable tests.
#pragma once

#include <string>
#include <vector>

#include "logstore/rows.h"

namespace rampart::testing {

// "dev0" .. "dev<n-1>".
inline std::vector<std::string> DeviceCodes(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("dev" + std::to_string(i));
  return out;
}

// One row per code, with the code in the field "devicecode".
inline logstore::Rows DeviceRows(const std::vector<std::string>& codes) {
  logstore::Rows rows;
  for (const auto& c : codes) {
    rows.AddField("devicecode", c);
    rows.EndRow();
  }
  return rows;
}

}  // namespace rampart::testing
