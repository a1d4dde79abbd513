// The service's readiness checks, added to the Readiness that /ready and the
// systemd notifier read, in this order:
//   "stop"     fails once the stop has begun
//   "rpc"      the RPC server is bound to rivet_addr (blacklist/)
//   "smtp"     the SMTP listener is bound (mailrelay/)
//   "redis"    Redis answers a PING (blacklist/)
//   "kafka", "logstore"  the login pipeline's consumer and log service (login/)
#pragma once

#include "admin/readiness.h"

namespace rampart::service {

void AddServiceReadinessChecks(admin::Readiness& readiness);

// Marks the stop as begun: /ready answers 503 from now on.
void MarkStopping();

}  // namespace rampart::service
