/*
 * Registers the service's readiness checks, of which "stop" reads a process-wide flag that
 * MarkStopping sets and nothing here clears.
 */
#include "service/readiness_checks.h"

#include <atomic>

#include "blacklist/blacklist_readiness.h"
#include "login/login_readiness.h"
#include "mailrelay/mail_relay.h"

namespace rampart::service {
namespace {

using admin::CheckResult;

// Atomic, since a check may run on another thread than the one that marks the stop.
std::atomic<bool> g_stopping{false};

}  // namespace

void AddServiceReadinessChecks(admin::Readiness& readiness) {
  readiness.Add("stop", [] {
    return g_stopping.load() ? CheckResult::NotReady("stopping") : CheckResult::Ready();
  });
  blacklist::AddRpcReadinessCheck(readiness);
  mailrelay::AddSmtpReadinessCheck(readiness);
  blacklist::AddRedisReadinessCheck(readiness);
  login::AddLoginReadinessChecks(readiness);
}

void MarkStopping() { g_stopping = true; }

}  // namespace rampart::service
