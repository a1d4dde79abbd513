#include "blacklist/decisions_init.h"

#include <ctime>
#include <thread>

#include "blacklist/ip_disable.h"
#include "logging/logger.h"
#include "logging/repeated_failure.h"

namespace rampart::blacklist {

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

DecisionService::DecisionService(redis::Client& redis, const config::DecisionsConfig& conf,
                                 BlacklistMetrics& metrics)
    : conf_(conf), metrics_(metrics), ledger_(redis, DecisionOptionsFromConfig(conf)) {
  LOG_INFO("decisions ledger on. [Prefix: {}, BanTTL: {}s, NeverBan: {}]", conf.prefix,
           std::chrono::duration_cast<std::chrono::seconds>(conf.ban_ttl).count(), conf.never_ban.size());
  if (!conf.notify_url.empty()) notifier_ = std::make_unique<BanNotifier>(NotifierOptions{.url = conf.notify_url}, metrics.registry());
}

void DecisionService::NotifyBan(decisions::Decision d, const std::string& outcome, bool simulated) {
  if (notifier_ == nullptr) return;
  notifier_->Notify([this, d = std::move(d), outcome, simulated]() mutable {
    // The expiry the ledger recorded (it depends on the devices' earlier bans).
    if (!d.id.empty()) {
      Result<decisions::Decision> recorded = ledger_.Get(d.id);
      if (recorded.has_value()) d.expires = recorded->expires;
    }
    return BanDocument(d, outcome, simulated);
  });
}

void DecisionService::LogLift(const std::string& id, const std::string& by, const decisions::LiftCounts& c) {
  LOG_INFO("decision lifted: id={} by={} restored={} removed={} covered={} changed={}", id, by, c.restored,
           c.removed, c.covered, c.changed);
  metrics_.CountLift(c);
  if (notifier_ == nullptr) return;
  notifier_->Notify([this, id, by, c] {
    Result<decisions::Decision> d = ledger_.Get(id);
    decisions::Decision known;
    known.id = id;
    return LiftDocument(d.has_value() ? *d : known, by, c);
  });
}

void DecisionService::RunExpiry(StopContext& stop) {
  std::thread notifying;
  if (notifier_ != nullptr) {
    notifying = std::thread([this] {
      try {
        notifier_->Run();
      } catch (const std::exception& e) {
        LOG_PANIC("ban notifier: {}", e.what());
      } catch (...) {
        LOG_PANIC("ban notifier: unknown exception");
      }
    });
    stop.OnCancel([this] { notifier_->Stop(); });
  }
  // Checks once at start too, so that decisions that expired while no
  // instance ran are lifted without waiting.
  // While Redis is down every sweep fails: warn lines (no stack), at most one a minute.
  logging::RepeatedFailure failures("lifting expired decisions");
  do {
    Result<std::vector<decisions::Lifted>> lifted = ledger_.LiftExpired(time(nullptr));
    if (!lifted.has_value()) {
      metrics_.CountLiftFailure();
      if (auto line = failures.Failed(lifted.error().message(), logging::RepeatedFailure::Clock::now())) {
        LOG_WARN("{}", *line);
      }
      continue;
    }
    if (auto line = failures.Worked(logging::RepeatedFailure::Clock::now())) LOG_INFO("{}", *line);
    for (const decisions::Lifted& l : *lifted) LogLift(l.id, l.by, l.counts);
    // The gauges keep their last value while Redis does not answer.
    if (Result<decisions::ActiveTotals> active = ledger_.Active(); active.has_value()) {
      metrics_.SetDecisionGauges(*active);
    }
  } while (!stop.WaitFor(conf_.expiry_check));
  if (notifying.joinable()) notifying.join();
}

}  // namespace rampart::blacklist
