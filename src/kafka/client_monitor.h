// What the consumer's client tells about itself beside the messages: its log lines, its
// statistics (partition ends and committed offsets), its offset resets, and the
// assignment the group gave it. The runner feeds it from librdkafka's callbacks; the
// daemon reads the result through Consumer::State() and the lag gauge (kafka/stats.h).
//
// Thread-safe: the log callback runs on librdkafka's threads, the statistics callback on
// the client's event thread (kafka/main_queue.h), the rebalance callback on the
// dispatcher, State() on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "kafka/client_log.h"
#include "kafka/offset_reset.h"
#include "kafka/rebalance.h"

namespace rampart::kafka {

// How often librdkafka emits its statistics (and so how fresh the lag is).
inline constexpr char kStatisticsIntervalMs[] = "3000";

// The consumer's standing in its group, for readiness checks.
struct ConsumerState {
  // The group has given this member an assignment since it started (it may be empty
  // when the group has more members than partitions).
  bool assignment_known = false;
  // Partitions held now.
  int partitions = 0;
  // Messages between the ends of the held partitions and the group's committed offsets,
  // summed, as of the latest statistics that knew each (a partition keeps its last lag while
  // its broker is down); -1 until the statistics give it for every held partition.
  int64_t lag = -1;
  // Brokers with an open connection, as of the latest statistics; -1 before the first.
  int brokers_up = -1;
  // Since when no broker (nor a bootstrap address) is reachable, by the statistics; the
  // zero time point while one is, or before the first statistics.
  std::chrono::steady_clock::time_point no_broker_since{};
};

class ClientMonitor {
 public:
  explicit ClientMonitor(std::string group_id);
  ~ClientMonitor();  // Drops this consumer's partitions from the lag gauge.
  ClientMonitor(const ClientMonitor&) = delete;
  ClientMonitor& operator=(const ClientMonitor&) = delete;

  // One librdkafka log line (its syslog level, facility and text).
  void OnLog(int level, std::string_view fac, std::string_view text);

  // One event of the client's error callback.
  void OnError(std::string_view text);

  // One statistics document.
  void OnStats(std::string_view json);

  // The partitions held after a rebalance.
  void OnAssignment(const TopicPartitions& current);

  ConsumerState State() const;

 private:
  void PublishLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string group_id_;
  ClientLog log_;
  OffsetResets resets_;

  mutable base::Mutex mu_;
  ConsumerState state_ GUARDED_BY(mu_);
  TopicPartitions assignment_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int32_t>, int64_t> lags_ GUARDED_BY(mu_);  // held partitions only
};

}  // namespace rampart::kafka
