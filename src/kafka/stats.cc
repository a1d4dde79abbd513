/*
 * Turns librdkafka's statistics JSON into partition and broker figures, and keeps the table behind
 * the Kafka gauges. Both parsers walk the document once, front to back, picking out known keys and
 * passing over others, and the first simdjson error ends the parse and drops what was collected.
 * The parsers do not touch LagTable: a caller passes figures to Set(), and the metrics registry
 * later reaches Render() through RenderLag. The table is shared by its owners under one mutex.
 */
#include "kafka/stats.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <set>

#include "metrics/metrics.h"

namespace rampart::kafka {
namespace {

namespace od = simdjson::ondemand;

Status StatsError(simdjson::error_code e) {
  return Status::InvalidArgument(fmt::format("kafka statistics: {}", simdjson::error_message(e)));
}

// Matches fields in whatever order they come, since On-Demand iteration moves forward only. A
// field that is absent leaves its default in `out`, such as -1001 for an offset.
simdjson::error_code ReadPartition(od::object part, PartitionStats& out) {
  for (auto field : part) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return e;
    int64_t* target = nullptr;
    if (key == "lo_offset") target = &out.lo_offset;
    else if (key == "hi_offset") target = &out.hi_offset;
    else if (key == "committed_offset") target = &out.committed_offset;
    else if (key == "consumer_lag") target = &out.consumer_lag;
    else if (key == "partition") {
      int64_t p = 0;
      if (auto e = field.value().get_int64().get(p)) return e;
      out.partition = static_cast<int32_t>(p);
      continue;
    }
    if (target == nullptr) continue;  // skipped values are still checked by the iteration
    // A known field that is not an integer fails the whole document, not just this partition.
    if (auto e = field.value().get_int64().get(*target)) return e;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code ReadTopics(od::object topics, std::vector<PartitionStats>& out) {
  for (auto topic : topics) {
    std::string_view name;
    if (auto e = topic.unescaped_key().get(name)) return e;
    od::object body;
    if (auto e = topic.value().get_object().get(body)) return e;
    for (auto field : body) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      if (key != "partitions") continue;
      od::object parts;
      if (auto e = field.value().get_object().get(parts)) return e;
      for (auto part : parts) {
        od::object fields;
        if (auto e = part.value().get_object().get(fields)) return e;
        // The name is copied because its view points into the parser's buffer, while the results
        // outlive the parser.
        PartitionStats s{.topic = std::string(name)};
        if (auto e = ReadPartition(fields, s)) return e;
        // Drops the internal partition, whose number is -1.
        if (s.partition >= 0) out.push_back(std::move(s));
      }
    }
  }
  return simdjson::SUCCESS;
}

// Collects node ids in a set, so two connected entries with the same id count as one broker.
// Connected entries without an id add to bootstrap_up only when their source is "configured";
// others, such as a logical coordinator entry, are ignored.
simdjson::error_code ReadBrokers(od::object brokers, BrokerStats& out) {
  std::set<int64_t> up_nodes;
  for (auto broker : brokers) {
    od::object fields;
    if (auto e = broker.value().get_object().get(fields)) return e;
    int64_t node_id = -1;
    bool up = false;
    std::string_view source;
    for (auto field : fields) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return e;
      if (key == "nodeid") {
        if (auto e = field.value().get_int64().get(node_id)) return e;
      } else if (key == "state") {
        std::string_view state;
        if (auto e = field.value().get_string().get(state)) return e;
        up = state == "UP";
      } else if (key == "source") {
        if (auto e = field.value().get_string().get(source)) return e;
        source = source == "configured" ? "configured" : "";  // the view ends with the iteration
      }
    }
    // The decision waits until all fields are read, because state, node id and source may come in
    // any order.
    if (!up) continue;
    if (node_id >= 0) {
      up_nodes.insert(node_id);
    } else if (source == "configured") {
      ++out.bootstrap_up;
    }
  }
  out.up = static_cast<int>(up_nodes.size());
  return simdjson::SUCCESS;
}

void RenderLag(std::string& out) { LagTable::Default().Render(out); }

}  // namespace

// simdjson reads a little past the end of its input, hence the padded copy. The document refers to
// both that copy and the parser, so they are declared first and live until the walk ends.
Result<std::vector<PartitionStats>> ParsePartitionStats(std::string_view json) {
  const simdjson::padded_string padded(json);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return StatsError(e);
  std::vector<PartitionStats> out;
  od::object root;
  if (auto e = doc.get_object().get(root)) return StatsError(e);
  for (auto field : root) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return StatsError(e);
    if (key != "topics") continue;
    od::object topics;
    if (auto e = field.value().get_object().get(topics)) return StatsError(e);
    if (auto e = ReadTopics(topics, out)) return StatsError(e);
  }
  return out;
}

// A document without a "brokers" key gives zeros and no error, the same result as one whose
// brokers are all down.
Result<BrokerStats> ParseBrokerStats(std::string_view json) {
  const simdjson::padded_string padded(json);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return StatsError(e);
  BrokerStats out;
  od::object root;
  if (auto e = doc.get_object().get(root)) return StatsError(e);
  for (auto field : root) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return StatsError(e);
    if (key != "brokers") continue;
    od::object brokers;
    if (auto e = field.value().get_object().get(brokers)) return StatsError(e);
    if (auto e = ReadBrokers(brokers, out)) return StatsError(e);
  }
  return out;
}

// The static's initialiser runs once even when first calls race, so the collector is registered a
// single time. Until some code calls this, the gauges are not part of the metrics text.
LagTable& LagTable::Default() {
  static LagTable* table = [] {
    auto* t = new LagTable();  // lives until exit: the registry renders it
    metrics::Metrics::Default().AddCollector(RenderLag);
    return t;
  }();
  return *table;
}

void LagTable::Set(const void* owner, std::map<std::pair<std::string, int32_t>, int64_t> lags, int brokers_up) {
  base::MutexLock lock(mu_);
  lags_[owner] = std::move(lags);
  // A negative count leaves the owner's earlier count in place, while the lags above are replaced
  // in full, so a partition missing from the new map disappears.
  if (brokers_up >= 0) brokers_up_[owner] = brokers_up;
}

void LagTable::Forget(const void* owner) {
  base::MutexLock lock(mu_);
  lags_.erase(owner);
  brokers_up_.erase(owner);
}

void LagTable::Render(std::string& out) const {
  base::MutexLock lock(mu_);
  std::map<std::pair<std::string, int32_t>, int64_t> all;
  // insert() keeps the first value for a key, so a partition reported by two owners, as may happen
  // while it moves between them, still gives one line. The merged map also sorts the output by
  // topic, then partition number.
  for (const auto& [owner, lags] : lags_) all.insert(lags.begin(), lags.end());
  // Tests for known counts, not for a positive sum: an owner that reported 0 still yields a gauge
  // of 0.
  if (!brokers_up_.empty()) {
    int up = 0;
    for (const auto& [owner, n] : brokers_up_) up += n;
    out += "# HELP rampart_kafka_brokers_up Kafka brokers the consumer has an open connection to.\n";
    out += "# TYPE rampart_kafka_brokers_up gauge\n";
    out += fmt::format("rampart_kafka_brokers_up {}\n", up);
  }
  if (all.empty()) return;
  out += "# HELP rampart_kafka_consumer_lag Messages between a partition's end and the group's committed offset.\n";
  out += "# TYPE rampart_kafka_consumer_lag gauge\n";
  for (const auto& [key, lag] : all) {
    out += fmt::format("rampart_kafka_consumer_lag{{topic=\"{}\",partition=\"{}\"}} {}\n", key.first, key.second,
                       lag);
  }
}

}  // namespace rampart::kafka
