/*
 * Set operations on partitions grouped by topic, and the text forms of a rebalance note and of raw
 * bytes. Plus and Minus return new maps and leave their arguments alone; Minus relies on the
 * sorted lists that Plus produces.
 */
#include "kafka/rebalance.h"

#include <algorithm>
#include <fmt/format.h>

namespace rampart::kafka {
namespace {

void AppendPartitions(std::string& out, const TopicPartitions& tp) {
  out += '{';
  bool first_topic = true;
  for (const auto& [topic, parts] : tp) {
    // Topics without partitions are left out, so the comma depends on what was written before, not
    // on the position in the map.
    if (parts.empty()) continue;
    if (!first_topic) out += ", ";
    first_topic = false;
    out += topic;
    out += ": [";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) out += ' ';
      out += std::to_string(parts[i]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

TopicPartitions Plus(const TopicPartitions& a, const TopicPartitions& b) {
  TopicPartitions out = a;
  for (const auto& [topic, parts] : b) {
    std::vector<int32_t>& merged = out[topic];
    merged.insert(merged.end(), parts.begin(), parts.end());
    // unique removes only adjacent duplicates, hence the sort: [0 2] plus [1 2] gives [0 1 2].
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  }
  return out;
}

TopicPartitions Minus(const TopicPartitions& a, const TopicPartitions& b) {
  TopicPartitions out;
  for (const auto& [topic, parts] : a) {
    auto it = b.find(topic);
    std::vector<int32_t> left;
    for (int32_t p : parts) {
      // The binary search needs b's lists sorted; a topic absent from b keeps all its partitions.
      if (it == b.end() || !std::binary_search(it->second.begin(), it->second.end(), p)) {
        left.push_back(p);
      }
    }
    if (!left.empty()) out.emplace(topic, std::move(left));
  }
  return out;
}

std::string FormatRebalance(const RebalanceNote& note) {
  std::string out = "{kind: " + note.kind + ", claimed: ";
  AppendPartitions(out, note.claimed);
  out += ", released: ";
  AppendPartitions(out, note.released);
  out += ", current: ";
  AppendPartitions(out, note.current);
  out += '}';
  return out;
}

std::string DecimalBytes(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ' ';
    // Going through unsigned char makes byte 0xFF print as 255 where char is signed.
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(value[i])));
  }
  out += ']';
  return out;
}

}  // namespace rampart::kafka
