// Automatic offset resets: when the group's position in a partition is no longer held by
// the broker (the messages there expired before they were consumed), librdkafka moves the
// position to the partition's start (auto.offset.reset=earliest) and says so only in a
// warning of its log facility "OFFSET", e.g.
//   "[thrd:main]: logins [3]: offset reset (at offset 1200, broker 1) to cached BEGINNING
//    offset 5400: fetch failed due to requested offset not available on the broker: ..."
// OffsetResets reads those lines and reports each reset once, loudly and countably.
//
// Log line (console logger of kafka/logger.h, error level):
//   "[group] kafka offset reset on <topic> [<partition>]: position <lost> no longer held,
//    continuing at <new>: <n> messages skipped"
// Metrics (topic and partition labels; registered at zero for every partition seen):
//   rampart_kafka_offset_resets_total    resets of the partition's position
//   rampart_kafka_offsets_skipped_total  offsets between the lost position and the new one
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kafka/stats.h"

namespace rampart::kafka {

// What one reset line says. `lost` is empty when the position was a logical one; `next`
// is empty when librdkafka still had to ask the broker for the new position (then
// `target` names it: "BEGINNING" or "END").
struct OffsetResetLine {
  std::string topic;
  int32_t partition = 0;
  std::optional<int64_t> lost;
  std::optional<int64_t> next;
  std::string target;
};

// The reset a librdkafka log line reports; empty for every other line.
std::optional<OffsetResetLine> ParseOffsetResetLine(std::string_view text);

// Thread-safe: OnClientLine runs on librdkafka's threads, OnStats on the client's event
// thread (kafka/main_queue.h).
class OffsetResets {
 public:
  explicit OffsetResets(std::string group_id) : group_id_(std::move(group_id)) {}

  // Reports the reset `text` describes (or keeps it until its new position is known);
  // true when the line was one.
  bool OnClientLine(std::string_view text);

  // Registers the counters of the partitions listed, and reports the kept resets from
  // the partitions' known ends (the start for BEGINNING, the high watermark for END).
  void OnStats(const std::vector<PartitionStats>& partitions);

 private:
  void Report(const std::string& topic, int32_t partition, std::optional<int64_t> lost, int64_t next);

  const std::string group_id_;
  base::Mutex mu_;
  std::map<std::pair<std::string, int32_t>, OffsetResetLine> waiting_ GUARDED_BY(mu_);
};

}  // namespace rampart::kafka
