// The service's readiness checks, added to the Readiness that /ready and the
// systemd notifier read:
//   "rpc"      the RPC server is bound to rivet_addr
//   "smtp"     the SMTP listener is bound
//   "redis"    a PING on a connection of its own answers within 500 ms (cached 1 s)
//   "kafka"    the consumer has joined its group with an assignment (or a known
//              empty one), from the probe set by SetKafkaAssignmentProbe
//   "logstore" the log service accepts the producer's requests, from the probe
//              set by SetLogServiceProbe
//   "stop"     fails once the stop has begun
#pragma once

#include <functional>

#include "admin/readiness.h"

namespace rampart::app {

void AddServiceReadinessChecks(admin::Readiness& readiness);

// Marks the stop as begun: /ready answers 503 from now on.
void MarkStopping();

// Seams for the login pipeline: the state of its Kafka consumer's group
// membership and of its log-service producer. Either may be set at any time,
// from any thread; while one is not set (before the pipeline runs and after
// it stops), its check fails with the reason "not started". Setting returns
// only after a probe in progress has ended.
void SetKafkaAssignmentProbe(std::function<admin::CheckResult()> probe);
void SetLogServiceProbe(std::function<admin::CheckResult()> probe);

}  // namespace rampart::app
