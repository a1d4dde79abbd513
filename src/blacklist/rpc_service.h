// The RPC service: IPDisable of the service type Rampart, reachable over rivet under the
// configured service name and registered in Nacos.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/readiness.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/stop_context.h"
#include "blacklist/blacklist_metrics.h"
#include "blacklist/caller_tokens.h"
#include "blacklist/decisions_init.h"
#include "config/config.h"
#include "logstore/project.h"
#include "pb/pb.h"
#include "redis/client.h"
#include "rivet/dispatch.h"
#include "rivet/server.h"

namespace rampart::blacklist {

// Panic lines of an RPC service that cannot start; {} is the error's text.
inline constexpr char kNacosFailedFmt[] = "failed to connect nacos registry: {}";
inline constexpr char kServeFailedFmt[] = "failed to serve rivet: {}";

// What the RPC service takes from the configuration.
struct RpcServiceOptions {
  std::string service_name;               // name
  std::string addr;                       // rivet_addr
  uint64_t max_frame = 16 * 1024 * 1024;  // rivet_max_frame
  std::vector<std::string> allow;         // rivet_allow
  std::vector<config::RivetToken> tokens; // rivet_tokens
  config::NacosConfig nacos;
  int64_t max_devices = 0;                // decisions.max_devices
};

RpcServiceOptions RpcServiceOptionsFromConfig(const config::Config& cfg);

// Thread-safety: Run on one thread, once; Close, Listening and Readiness from any thread;
// IPDisable on the server's blocking-work pool, many at once.
class RpcService {
 public:
  // The device query reads `project`; devices are written to `redis`, through the ledger of
  // `decisions` when there is one (null: plain HMSET). Each must outlive the service.
  RpcService(RpcServiceOptions options, logstore::Project& project, redis::Client& redis,
             DecisionService* decisions, BlacklistMetrics& metrics);
  RpcService(const RpcService&) = delete;
  RpcService& operator=(const RpcService&) = delete;

  // The Rampart receiver: its one method IPDisable runs on the blocking-work pool (it waits on
  // the log service and Redis).
  rivet::Receiver Receiver();

  // Creates the Nacos registry, the server under the configured name, registers Rampart and
  // serves on rivet_addr until Close. A failure to start is logged at panic level. Does not
  // begin serving once `stop` has been cancelled.
  void Run(StopContext& stop);

  // Closes the server if Run has created one (the result is ignored). Safe before the server
  // exists.
  void Close();

  // True while the server is bound to its address.
  bool Listening() const;

  // The readiness check "rpc": the server is bound.
  admin::CheckResult Readiness() const;

  // One IPDisable call: the caller's token, the devices seen behind the IP, their writes, the
  // audit line, the metrics and the notification.
  Status IPDisable(const rivet::RequestContext& ctx, const pb::IPDisable& request, pb::ReplyIPDisable* reply);

 private:
  const RpcServiceOptions options_;
  const CallerTokens tokens_;
  logstore::Project& project_;
  redis::Client& redis_;
  DecisionService* const decisions_;
  BlacklistMetrics& metrics_;

  // Written by Run, read by Close and the readiness check from other threads.
  mutable base::Mutex mu_;
  std::shared_ptr<rivet::Server> server_ GUARDED_BY(mu_);
};

}  // namespace rampart::blacklist
