/*
 * Folds the client's callbacks into one ConsumerState and the lag gauge. A rebalance decides which
 * partitions count, statistics fill in their lags, and both finish in PublishLocked() under mu_,
 * so that State() copies a total that fits the partitions held. Log lines and error events touch
 * neither and pass straight to the helpers.
 */
#include "kafka/client_monitor.h"

#include <algorithm>
#include <map>
#include <utility>

#include "kafka/logger.h"
#include "kafka/stats.h"

namespace rampart::kafka {
namespace {

// The binary search relies on each topic's partitions being in ascending order.
bool Holds(const TopicPartitions& assignment, const std::string& topic, int32_t partition) {
  auto it = assignment.find(topic);
  return it != assignment.end() && std::binary_search(it->second.begin(), it->second.end(), partition);
}

}  // namespace

ClientMonitor::ClientMonitor(std::string group_id)
    : group_id_(std::move(group_id)), log_(group_id_), resets_(group_id_) {}

ClientMonitor::~ClientMonitor() { LagTable::Default().Forget(this); }

void ClientMonitor::OnLog(int level, std::string_view fac, std::string_view text) {
  if (fac == "OFFSET") resets_.OnClientLine(text);
  log_.Line(level, fac, text);
}

void ClientMonitor::OnError(std::string_view text) { log_.Error(text); }

void ClientMonitor::OnStats(std::string_view json) {
  // Comes before parsing, so that the counts of a kind gone quiet are written even when the
  // document does not parse.
  log_.Flush();
  Result<std::vector<PartitionStats>> parsed = ParsePartitionStats(json);
  Result<BrokerStats> brokers = ParseBrokerStats(json);
  if (!parsed.has_value() || !brokers.has_value()) {
    Log()->Errorf("[{}] {}", group_id_, (parsed.has_value() ? brokers.error() : parsed.error()).message());
    return;
  }
  resets_.OnStats(*parsed);

  base::MutexLock lock(mu_);
  // A partition whose lag is unknown now (its broker is down) keeps the last one: the backlog
  // did not go away.
  for (const PartitionStats& p : *parsed) {
    // A document can still name a partition given up since; letting it in would upset the size
    // comparison in PublishLocked().
    if (p.consumer_lag >= 0 && Holds(assignment_, p.topic, p.partition)) {
      lags_[{p.topic, p.partition}] = p.consumer_lag;
    }
  }
  state_.brokers_up = brokers->up;
  const bool reachable = brokers->up > 0 || brokers->bootstrap_up > 0;
  if (reachable) {
    state_.no_broker_since = {};
  } else if (state_.no_broker_since == std::chrono::steady_clock::time_point{}) {
    // Set only by the first document without a broker, so it keeps the start of the outage.
    state_.no_broker_since = std::chrono::steady_clock::now();
  }
  PublishLocked();
}

void ClientMonitor::PublishLocked() {
  int64_t total = 0;
  for (const auto& [key, lag] : lags_) total += lag;
  // With two partitions held and one lag known, 1 == 2 fails and the lag stays -1; an empty
  // assignment gives 0.
  state_.lag = static_cast<int>(lags_.size()) == state_.partitions ? total : -1;
  LagTable::Default().Set(this, lags_, state_.brokers_up);
}

void ClientMonitor::OnAssignment(const TopicPartitions& current) {
  base::MutexLock lock(mu_);
  assignment_ = current;
  state_.assignment_known = true;
  state_.partitions = 0;
  for (const auto& [topic, parts] : current) state_.partitions += static_cast<int>(parts.size());
  // Partitions given up no longer lag here; the next statistics fill in new ones.
  std::erase_if(lags_, [&](const auto& entry) { return !Holds(current, entry.first.first, entry.first.second); });
  PublishLocked();
}

ConsumerState ClientMonitor::State() const {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace rampart::kafka
