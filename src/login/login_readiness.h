// Login recording's readiness: "kafka" (the consumer's group membership and its brokers) and
// "logstore" (the log service takes the records: LogStoreWatch::Check). LoginPipeline gives
// both while it runs.
#pragma once

#include <chrono>
#include <string>

#include "admin/readiness.h"
#include "kafka/consumer.h"

namespace rampart::login {

// How long no broker may be reachable before the "kafka" check fails (a broker's restart or a
// leader's move passes within it).
inline constexpr std::chrono::seconds kNoBrokerGrace{5};

// The "kafka" readiness of a consumer's `state` at `now`: not ready while no broker (of
// `brokers`, the configured list as text) has been reachable for kNoBrokerGrace, or before the
// group gave an assignment; each reason says what to check.
admin::CheckResult KafkaReadiness(const kafka::ConsumerState& state, const std::string& brokers,
                                  std::chrono::steady_clock::time_point now);

}  // namespace rampart::login
