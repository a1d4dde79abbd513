// JSON of the naming open API: reading list, beat and health answers (list
// answers in both the 1.x and the 2.x shapes), writing metadata and the beat
// description. Readers refuse JSON nested deeper than 64 levels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "nacos/naming_client.h"

namespace rampart::nacos {

// The "hosts" of a list answer, in the server's order. Group prefixes are
// stripped from service names; a missing "valid" copies "healthy".
// Error (kDataLoss): "invalid instance list from nacos: <cause>".
Result<std::vector<NamingInstance>> ParseInstanceList(const std::string& body);

struct BeatAnswer {
  int64_t client_beat_interval_ms = 0;  // 0 when absent.
  int64_t code = 0;                     // 10200 ok, 20404 instance unknown.
};
inline constexpr int64_t kBeatCodeUnknownInstance = 20404;

// Error (kDataLoss): "invalid beat answer from nacos: <cause>".
Result<BeatAnswer> ParseBeatAnswer(const std::string& body);

// The "status" of a health answer ("UP" when serving; empty when absent).
// Error (kDataLoss): "invalid server status from nacos: <cause>".
Result<std::string> ParseServerStatus(const std::string& body);

struct LoginAnswer {
  std::string access_token;
  int64_t token_ttl_s = 0;  // "tokenTtl", seconds; 0 when absent.
};

// Error (kDataLoss): "invalid login answer from nacos: <cause>" (also for an
// answer without an accessToken).
Result<LoginAnswer> ParseLoginAnswer(const std::string& body);

// {"k":"v",...} with RFC 8259 escaping; "{}" for none.
std::string MetadataJson(const std::map<std::string, std::string>& metadata);

// The full beat description the server re-creates an unknown instance from.
std::string BeatJson(const std::string& grouped_service, const std::string& ip, uint64_t port,
                     const std::string& cluster, double weight,
                     const std::map<std::string, std::string>& metadata);

// "GROUP@@name" -> "name"; a name without "@@" is returned as it is.
std::string StripGroup(const std::string& name);

// Shortest decimal that reads back as `value` (10 -> "10", 2.5 -> "2.5").
std::string FormatNumber(double value);

}  // namespace rampart::nacos
