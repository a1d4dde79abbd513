// The consumer's per-partition figures from librdkafka's statistics (the JSON document of
// its stats callback, emitted every statistics.interval.ms), and the lag gauge they feed.
//
// Metrics (rendered at /metrics from the latest statistics of every running consumer):
//   rampart_kafka_consumer_lag{topic,partition}  messages between the partition's end
//       (high watermark) and the group's committed offset; only partitions held now, at the
//       last value known (it stays while the brokers are down).
//   rampart_kafka_brokers_up  brokers the consumers have an open connection to.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace rampart::kafka {

// One partition of a statistics document. Offsets are librdkafka's: -1001 while unknown.
struct PartitionStats {
  std::string topic;
  int32_t partition = 0;
  int64_t lo_offset = -1001;         // oldest offset the broker still holds
  int64_t hi_offset = -1001;         // high watermark: the next offset to be written
  int64_t committed_offset = -1001;  // the group's committed offset
  int64_t consumer_lag = -1;         // hi_offset - committed_offset; -1 while unknown
};

// The real partitions of a statistics document (librdkafka's internal partition -1 left
// out), in the document's order. Error: InvalidArgument with simdjson's reason.
Result<std::vector<PartitionStats>> ParsePartitionStats(std::string_view json);

// The brokers of a statistics document: those with an open connection ("state":"UP"), counted
// once each (by node id), and the bootstrap addresses with one (before the cluster's brokers
// are known, they are what is reachable).
struct BrokerStats {
  int up = 0;
  int bootstrap_up = 0;
};

// Error: InvalidArgument with simdjson's reason.
Result<BrokerStats> ParseBrokerStats(std::string_view json);

// The lag of every partition a consumer holds, as of its latest statistics; all consumers
// of the process share one table (a partition is held by one of them at a time).
// Thread-safe.
class LagTable {
 public:
  // The process-wide table, rendered at /metrics (registered on first use).
  static LagTable& Default();

  // Replaces what `owner` reported before with `lags` (topic, partition -> lag) and the brokers
  // it has a connection to (-1: not known yet).
  void Set(const void* owner, std::map<std::pair<std::string, int32_t>, int64_t> lags, int brokers_up = -1);
  // Forgets what `owner` reported (a consumer that closes).
  void Forget(const void* owner);

  // The gauge families in the Prometheus text format: the lag, nothing while no lag is known;
  // the brokers up (summed), nothing before a consumer knew them.
  void Render(std::string& out) const;

 private:
  mutable base::Mutex mu_;
  std::map<const void*, std::map<std::pair<std::string, int32_t>, int64_t>> lags_ GUARDED_BY(mu_);
  std::map<const void*, int> brokers_up_ GUARDED_BY(mu_);  // known ones only
};

}  // namespace rampart::kafka
