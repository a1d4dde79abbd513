#include "blacklist/decisions_init.h"

#include <ctime>
#include <thread>

#include "blacklist/ip_disable.h"
#include "blacklist/redis_init.h"
#include "logging/repeated_failure.h"
#include "blacklist/blacklist_metrics.h"
#include "logging/logger.h"

namespace rampart::blacklist {
namespace {
// Live until the process ends, like the Redis client they use.
decisions::Ledger* g_ledger = nullptr;
BanNotifier* g_notifier = nullptr;

// The audit line of one lift (expiry, revoke).
void LogLift(const std::string& id, const std::string& by, const decisions::LiftCounts& c) {
  LOG_INFO("decision lifted: id={} by={} restored={} removed={} covered={} changed={}", id, by, c.restored,
           c.removed, c.covered, c.changed);
  CountLift(c);
  NotifyLift(id, by, c);
}

}  // namespace

decisions::Options DecisionOptionsFromConfig(const config::DecisionsConfig& conf) {
  return {.prefix = conf.prefix,
          .ban_ttl = conf.ban_ttl,
          .never_ban = conf.never_ban,
          .weight_key = kUserWeightKey,
          .banned_weight = kBlacklistWeight,
          .repeat_factor = conf.repeat_factor,
          .repeat_max_ttl = conf.repeat_max_ttl,
          .repeat_window = conf.repeat_window};
}

void InitDecisions() {
  const config::Config& cfg = config::Data();
  if (!cfg.has_decisions) return;
  g_ledger = new decisions::Ledger(Redis(), DecisionOptionsFromConfig(cfg.decisions));
  LOG_INFO("decisions ledger on. [Prefix: {}, BanTTL: {}s, NeverBan: {}]", cfg.decisions.prefix,
           std::chrono::duration_cast<std::chrono::seconds>(cfg.decisions.ban_ttl).count(),
           cfg.decisions.never_ban.size());
  if (!cfg.decisions.notify_url.empty()) g_notifier = new BanNotifier({.url = cfg.decisions.notify_url});
}

decisions::Ledger* Ledger() { return g_ledger; }

BanNotifier* Notifier() { return g_notifier; }

void NotifyLift(const std::string& id, const std::string& by, const decisions::LiftCounts& counts) {
  if (g_notifier == nullptr || g_ledger == nullptr) return;
  g_notifier->Notify([id, by, counts] {
    Result<decisions::Decision> d = g_ledger->Get(id);
    decisions::Decision known;
    known.id = id;
    return LiftDocument(d.has_value() ? *d : known, by, counts);
  });
}

void RunBanExpiry(StopContext& stop) {
  // Also without expiry: a revoke left unfinished by an ended instance is taken over here.
  if (g_ledger == nullptr) return;
  std::thread notifying;
  if (g_notifier != nullptr) {
    notifying = std::thread([] {
      try {
        g_notifier->Run();
      } catch (const std::exception& e) {
        LOG_PANIC("ban notifier: {}", e.what());
      } catch (...) {
        LOG_PANIC("ban notifier: unknown exception");
      }
    });
    stop.OnCancel([] { g_notifier->Stop(); });
  }
  const std::chrono::milliseconds every = config::Data().decisions.expiry_check;
  // Checks once at start too, so that decisions that expired while no
  // instance ran are lifted without waiting.
  // While Redis is down every sweep fails: warn lines (no stack), at most one a minute.
  logging::RepeatedFailure failures("lifting expired decisions");
  do {
    Result<std::vector<decisions::Lifted>> lifted = g_ledger->LiftExpired(time(nullptr));
    if (!lifted.has_value()) {
      CountLiftFailure();
      if (auto line = failures.Failed(lifted.error().message(), logging::RepeatedFailure::Clock::now())) LOG_WARN("{}", *line);
      continue;
    }
    if (auto line = failures.Worked(logging::RepeatedFailure::Clock::now())) LOG_INFO("{}", *line);
    for (const decisions::Lifted& l : *lifted) LogLift(l.id, l.by, l.counts);
    // The gauges keep their last value while Redis does not answer.
    if (Result<decisions::ActiveTotals> active = g_ledger->Active(); active.has_value()) {
      SetDecisionGauges(*active);
    }
  } while (!stop.WaitFor(every));
  if (notifying.joinable()) notifying.join();
}

}  // namespace rampart::blacklist
