// A read-only check that the configured cluster takes us: the TLS handshake and
// SASL authentication with a broker, the topics readable, the group's offsets
// readable. It joins no group, stores and commits nothing, produces nothing.
#pragma once

#include <chrono>
#include <string>

#include "kafka/consumer.h"

namespace rampart::kafka {

inline constexpr char kStepTls[] = "TLS handshake";
inline constexpr char kStepAuthentication[] = "authentication";
inline constexpr char kStepAuthorisation[] = "authorisation";
inline constexpr char kStepConnection[] = "connection";

struct ClusterProbe {
  std::string failed_step;  // one of the kStep texts; empty: every check passed
  std::string reason;       // librdkafka's words for the failure
  std::string summary;      // what was checked, when every check passed
  bool ok() const { return failed_step.empty(); }
};

// Asks for the cluster's metadata and the group's committed offsets (partition 0 of
// each topic), waiting up to `timeout` for each.
ClusterProbe ProbeCluster(const Options& config, std::chrono::milliseconds timeout);

}  // namespace rampart::kafka
