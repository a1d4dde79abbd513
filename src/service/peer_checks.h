// The connection check of `rampartctl check-config --connect`: each configured
// peer in turn (the Kafka cluster, the log service, Redis, Nacos, each webhook
// host) is tried as far as the daemon would go at start, stopping at the first
// step that fails: name resolution, TCP connect, TLS handshake, authentication
// (SASL, the log-service signature, Redis AUTH, the Nacos login), authorisation
// (a topic or the group refused, the logstore missing). Nothing is written
// anywhere: no commit, record, registration or POST.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"

namespace rampart::service {

struct PeerCheck {
  std::string peer;         // "kafka localhost:9093", "redis 127.0.0.1:6379", "webhook http://h/p"
  std::string failed_step;  // empty: every step passed
  std::string detail;       // what was checked, or the failure's reason
  bool ok() const { return failed_step.empty(); }
};

// One check per peer, in the order above. `timeout` bounds each step.
std::vector<PeerCheck> CheckPeers(const config::Config& cfg, std::chrono::milliseconds timeout);

// "kafka localhost:9093: ok (1 broker(s), ...)" or "redis 127.0.0.1:6379: authentication failed: WRONGPASS ...".
std::string DescribePeerCheck(const PeerCheck& check);

}  // namespace rampart::service
