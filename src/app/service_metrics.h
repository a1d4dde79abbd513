// The service's metrics on /metrics beyond those the relay counts itself:
// login messages handled, log-service records sent and given up, IPDisable
// calls and devices blacklisted.
#pragma once

#include <cstdint>
#include <string_view>

#include "decisions/ledger.h"

namespace rampart::app {

// Adds the collectors that read the login recorder's and the producer's own
// counters at render time. Call once at start.
void RegisterServiceMetrics();

// Counts one IPDisable call: its outcome ("ok" or "error"), its duration and
// the devices it wrote.
void CountIPDisable(bool ok, double seconds, size_t devices);

// Counts one recorded decision, the devices it banned and the allowlisted ones it skipped.
void CountDecision(size_t banned, size_t skipped);

// Counts the devices of one lifted decision by outcome.
void CountLift(const decisions::LiftCounts& counts);

// Counts one RPC connection refused for its peer address.
void CountRefusedCaller();

// Counts one IPDisable call refused before it wrote anything, by reason ("max_devices").
void CountRefusedCall(std::string_view reason);

// Counts one RPC call refused for its token, by reason ("missing", "wrong").
void CountUnauthorized(std::string_view reason);

// Counts one simulated IPDisable call.
void CountSimulatedCall();

}  // namespace rampart::app
