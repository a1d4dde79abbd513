// Text of a rebalance notification: its kind and the partitions claimed, released and
// held afterwards, by topic, e.g.
//   "{kind: assign, claimed: {logins: [0 1]}, released: {}, current: {logins: [0 1]}}"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rampart::kafka {

using TopicPartitions = std::map<std::string, std::vector<int32_t>>;  // partitions sorted

struct RebalanceNote {
  std::string kind;  // "assign", "revoke" or "error: <text>"
  TopicPartitions claimed;
  TopicPartitions released;
  TopicPartitions current;
};

// Partitions in `a` that are not in `b`.
TopicPartitions Minus(const TopicPartitions& a, const TopicPartitions& b);

// Partitions in `a` or in `b`.
TopicPartitions Plus(const TopicPartitions& a, const TopicPartitions& b);

std::string FormatRebalance(const RebalanceNote& note);

// "[123 34 97]": the bytes of `value` in decimal.
std::string DecimalBytes(std::string_view value);

}  // namespace rampart::kafka
