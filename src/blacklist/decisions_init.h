// The decisions ledger of the daemon: made from the config's decisions record
// when there is one, and the expiry task that lifts expired decisions.
#pragma once

#include "blacklist/ban_notifier.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "decisions/ledger.h"

namespace rampart::blacklist {

// The ledger's options from the config's decisions record (rampartctl too).
decisions::Options DecisionOptionsFromConfig(const config::DecisionsConfig& conf);

// Makes the process-wide ledger when the config has a decisions record.
// REQUIRES: InitRedis has returned.
void InitDecisions();

// The process-wide ledger; null without a decisions record.
decisions::Ledger* Ledger();

// The process-wide ban notifier; null without decisions.notify_url. Its
// thread runs within RunBanExpiry.
BanNotifier* Notifier();

// Queues the lift notification of decision `id` (its record is read on the
// notifier's thread). Does nothing without a notifier.
void NotifyLift(const std::string& id, const std::string& by, const decisions::LiftCounts& counts);

// Lifts expired decisions every expiry_check until `stop` (without ban_ttl only the
// lifts other instances left unfinished), and runs the notifier's thread, which
// it joins after its drain; returns at once without a ledger.
void RunBanExpiry(StopContext& stop);

}  // namespace rampart::blacklist
