// Test helper: the emulator's request log as plain structs (and the shared bounded wait).
#pragma once

#include <simdjson.h>

#include <string>
#include <vector>

#include "testing/wait_for.h"

namespace rampart::logstore::testing {

struct LoggedRequest {
  std::string op;
  int64_t status = 0;
  std::string query;
  std::string compress;
  int64_t records = 0;
  int64_t raw_size = 0;
  int64_t wire_size = 0;
  double at = 0;  // emulator clock is not logged; order is the log order
};

inline std::vector<LoggedRequest> ParseRequests(const std::string& json, const std::string& op = "") {
  std::vector<LoggedRequest> out;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(json);
  simdjson::dom::array arr;
  if (parser.parse(padded).get_array().get(arr)) return out;
  for (simdjson::dom::element e : arr) {
    LoggedRequest r;
    std::string_view s;
    if (!e["op"].get(s)) r.op = std::string(s);
    if (!op.empty() && r.op != op) continue;
    int64_t n;
    if (!e["status"].get(n)) r.status = n;
    if (!e["query"].get(s)) r.query = std::string(s);
    if (!e["compress"].get(s)) r.compress = std::string(s);
    if (!e["records"].get(n)) r.records = n;
    if (!e["raw_size"].get(n)) r.raw_size = n;
    if (!e["wire_size"].get(n)) r.wire_size = n;
    out.push_back(std::move(r));
  }
  return out;
}

using rampart::testing::WaitFor;

}  // namespace rampart::logstore::testing
