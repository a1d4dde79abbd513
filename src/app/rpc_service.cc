/*
 * Serves the IPDisable RPC and manages the server behind it. RunRivetService sets up the Nacos
 * registry, creates the server from the configuration, stores it in g_server, registers the method
 * and then blocks in Serve. CloseRivetServer and RivetServerListening reach the same server
 * through g_server, under its mutex. A call runs IPDisable, which hands a log query and a writer
 * to DisableDevices, then counts the result, writes an audit line and fills the reply.
 */
#include "app/rpc_service.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include "app/decisions_init.h"
#include "app/device_writer.h"
#include "app/ip_disable.h"
#include "app/redis_init.h"
#include "app/service_metrics.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logging/logger.h"
#include "logstore/logstore.h"
#include "pb/pb.h"
#include "rivet/registry/nacos/nacos_registry.h"
#include "rivet/server.h"
#include "rivet/settings.h"

namespace rampart::app {
namespace {

// The RPC server: written by the RPC task, read by the main thread at stop.
base::Mutex g_server_mu;
// Null until RunRivetService has created the server, so readers must check it.
std::shared_ptr<rivet::Server> g_server GUARDED_BY(g_server_mu);

Status IPDisable(const rivet::RequestContext& ctx, const pb::IPDisable& request, pb::ReplyIPDisable* reply) {
  DeviceQuery query = [](const std::string& q, int64_t from, int64_t to) {
    return logstore::GetAllLogs(kLoginRecordStore, "", q, from, to, false);
  };
  IPDisableOutcome out;
  // The duration uses the steady clock, which a change of system time does not disturb; the
  // record's time needs the system clock.
  const auto start = std::chrono::steady_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Derived from the same reading as now_ms so that the two agree: 1606548594123 ms gives
  // 1606548594 s.
  const int64_t now = now_ms / 1000;
  const std::string caller(ctx.Peer());
  Status s;
  std::string decision;
  // With a ledger, the writer also yields a decision id for the audit line. Without one, the
  // devices go through HMSetWriter and no decision is counted.
  if (decisions::Ledger* ledger = Ledger()) {
    LedgerWriter writer(*ledger, {request.GetIP(), caller, request.GetExt(), now, now_ms});
    s = DisableDevices(request.GetIP(), now, query, writer, out);
    decision = writer.id();
    if (!decision.empty()) CountDecision(out.written, out.skipped);
  } else {
    HMSetWriter writer(Redis());
    s = DisableDevices(request.GetIP(), now, query, writer, out);
  }
  CountIPDisable(s.ok(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 out.written);
  // A failed call with a non-zero out.status is reported as a failed query; one with out.status
  // still 0 is reported as a failed write.
  const char* outcome = s.ok() ? "ok" : out.status != 0 ? "query failed" : "write failed";
  const std::string recorded = decision.empty() ? std::string() : " decision=" + decision;
  // The {:?} form quotes and escapes its text, so a line break in ext cannot split the audit
  // entry.
  LOG_INFO("IPDisable audit: ip={:?} caller={:?} ext={:?} count={} skipped={} outcome={}{}", request.GetIP(), caller,
           request.GetExt(), out.written, out.skipped, outcome, recorded);
  reply->SetStatus(out.status);
  reply->SetMsg(out.msg);
  return s;
}

}  // namespace

rivet::Receiver RampartReceiver() {
  return rivet::Receiver{{rivet::MakeMethod<pb::IPDisable, pb::ReplyIPDisable>(
      "IPDisable", IPDisable, rivet::Blocking::kMayBlock)}};
}

void RunRivetService(StopContext& stop) {
  const config::Config& cfg = config::Data();
  Result<std::shared_ptr<rivet::Registry>> registry =
      rivet::NewRegistryWithDefaultConfig(cfg.nacos.namespace_id, cfg.nacos.ip, cfg.nacos.port);
  if (!registry.has_value()) LOG_PANIC("failed to connect nacos registry: {}", registry.error().message());
  rivet::RegisterRegistry(*registry);

  rivet::ServerOption option{.max_frame = cfg.rivet_max_frame};
  if (!cfg.rivet_allow.empty()) {
    Result<rivet::PeerAllow> allow = rivet::PeerAllow::Parse(cfg.rivet_allow);
    if (!allow.has_value()) LOG_PANIC("rivet_allow: {}", allow.error().message());
    option.allow = std::move(*allow);
    option.on_refused = [](const std::string&) { CountRefusedCaller(); };
  }
  Result<std::shared_ptr<rivet::Server>> server = rivet::NewServer(cfg.service_name, std::move(option));
  if (!server.has_value()) LOG_PANIC("failed to create rivet server: {}", server.error().message());
  {
    // Stored before the Cancelled check below: a stop that cancels first and then calls
    // CloseRivetServer either finds the server here or is seen by that check.
    base::MutexLock lock(g_server_mu);
    g_server = *server;
  }
  Status registered = (*server)->Register(RampartReceiver(), {});
  if (!registered.ok()) LOG_PANIC("failed to register rivet methods: {}", registered.message());

  // A stop that came while the registry or server were being made: do not serve.
  if (stop.Cancelled()) return;
  LOG_INFO("run rivet server");
  Status served = (*server)->Serve("tcp", cfg.rivet_addr);
  // ErrShutdown is the expected result after a close, so it ends the task quietly; other errors
  // are logged at panic level.
  if (!served.ok() && !(served == rivet::ErrShutdown())) LOG_PANIC("failed to serve rivet: {}", served.message());
}

void CloseRivetServer() {
  std::shared_ptr<rivet::Server> server;
  {
    // Only the pointer is copied under the lock. Close runs outside it, so a slow close does not
    // block RivetServerListening, and the copy keeps the server alive meanwhile.
    base::MutexLock lock(g_server_mu);
    server = g_server;
  }
  if (server) (void)server->Close();
}

bool RivetServerListening() {
  base::MutexLock lock(g_server_mu);
  return g_server != nullptr && !g_server->ListenAddr().empty();
}

}  // namespace rampart::app
