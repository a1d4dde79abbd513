// The decisions ledger's service side: the ledger made from the config's decisions record,
// the ban notifier, and the expiry task that lifts expired decisions.
#pragma once

#include <memory>
#include <string>

#include "base/stop_context.h"
#include "blacklist/ban_notifier.h"
#include "blacklist/blacklist_metrics.h"
#include "config/config.h"
#include "decisions/ledger.h"
#include "redis/client.h"

namespace rampart::blacklist {

// The ledger's options from the config's decisions record (rampartctl too).
decisions::Options DecisionOptionsFromConfig(const config::DecisionsConfig& conf);

// Thread-safety: RunExpiry on one thread, once; every other method from any thread.
class DecisionService {
 public:
  // The ledger on `redis` (logs "decisions ledger on. [...]"), and a ban notifier when
  // notify_url is set. `redis` and `metrics` must outlive the service.
  DecisionService(redis::Client& redis, const config::DecisionsConfig& conf, BlacklistMetrics& metrics);
  DecisionService(const DecisionService&) = delete;
  DecisionService& operator=(const DecisionService&) = delete;

  decisions::Ledger& ledger() { return ledger_; }

  // Every call recorded as simulated (decisions.simulate).
  bool simulate() const { return conf_.simulate; }

  // Queues the notification of one IPDisable call let in; its decision's recorded expiry is
  // read on the notifier's thread. Does nothing without a notifier.
  void NotifyBan(decisions::Decision d, const std::string& outcome, bool simulated);

  // Lifts expired decisions every expiry_check until `stop` (without ban_ttl only the lifts
  // other instances left unfinished), and runs the notifier's thread, which it joins after
  // its drain.
  void RunExpiry(StopContext& stop);

 private:
  // The audit line, counts and notification of one lift (expiry, revoke).
  void LogLift(const std::string& id, const std::string& by, const decisions::LiftCounts& c);

  const config::DecisionsConfig conf_;
  BlacklistMetrics& metrics_;
  decisions::Ledger ledger_;
  std::unique_ptr<BanNotifier> notifier_;  // null without notify_url
};

}  // namespace rampart::blacklist
