// Login recording's readiness checks:
//   "kafka"    the consumer has joined its group with an assignment (or a known
//              empty one), from the probe set by SetKafkaAssignmentProbe
//   "logstore" the log service accepts the producer's requests, from the probe
//              set by SetLogServiceProbe
#pragma once

#include <functional>

#include "admin/readiness.h"

namespace rampart::login {

void AddLoginReadinessChecks(admin::Readiness& readiness);

// Seams for the login pipeline: the state of its Kafka consumer's group
// membership and of its log-service producer. Either may be set at any time,
// from any thread; while one is not set (before the pipeline runs and after
// it stops), its check fails with the reason "not started". Setting returns
// only after a probe in progress has ended.
void SetKafkaAssignmentProbe(std::function<admin::CheckResult()> probe);
void SetLogServiceProbe(std::function<admin::CheckResult()> probe);

}  // namespace rampart::login
