// Device blacklisting's metrics on /metrics: IPDisable calls, devices blacklisted, refused
// callers and calls, and the decisions ledger's decisions, lifts and gauges.
#pragma once

#include <cstdint>
#include <string_view>

#include "decisions/ledger.h"

namespace rampart::blacklist {

// Registers the counters (each at 0 until its first event) and the collector of the
// decisions gauges. Call once at start.
void RegisterBlacklistMetrics();

// Counts one IPDisable call: its outcome ("ok" or "error"), its duration and
// the devices it wrote.
void CountIPDisable(bool ok, double seconds, size_t devices);

// Counts one recorded decision, the devices it banned and the allowlisted ones it skipped.
void CountDecision(size_t banned, size_t skipped);

// Counts the devices of one lifted decision by outcome.
void CountLift(const decisions::LiftCounts& counts);

// Counts one sweep for expired decisions that failed.
void CountLiftFailure();

// Counts one RPC connection refused for its peer address.
void CountRefusedCaller();

// Sets the active-decisions and banned-devices gauges; they are exported from the
// first call on (only the decisions ledger's expiry task calls it).
void SetDecisionGauges(const decisions::ActiveTotals& totals);

// Counts one IPDisable call refused before it wrote anything, by reason ("max_devices").
void CountRefusedCall(std::string_view reason);

// Counts one RPC call refused for its token, by reason ("missing", "wrong").
void CountUnauthorized(std::string_view reason);

// Counts one simulated IPDisable call.
void CountSimulatedCall();

}  // namespace rampart::blacklist
