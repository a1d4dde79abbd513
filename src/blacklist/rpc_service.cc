/*
 * Serves the IPDisable call over rivet. RunRivetService builds the registry and the server,
 * publishes the server in g_server and stays in Serve, while other threads close or probe it
 * through that pointer under g_server_mu. Each call has its token checked if tokens are
 * configured, gets a writer (simulated, ledger or plain Redis) and runs DisableDevices with it.
 * The outcome then feeds the metrics, the audit line, an optional notification and the reply.
 * Config, ledger and Redis client are process-wide and have to be set up before calls arrive.
 */
#include "blacklist/rpc_service.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "blacklist/caller_tokens.h"
#include "blacklist/decisions_init.h"
#include "blacklist/device_writer.h"
#include "blacklist/ip_disable.h"
#include "blacklist/nacos_options.h"
#include "blacklist/redis_init.h"
#include "blacklist/blacklist_metrics.h"
#include "base/mutex.h"
#include "config/config.h"
#include "logging/logger.h"
#include "logstore/logstore.h"
#include "pb/pb.h"
#include "rivet/registry/nacos/nacos_registry.h"
#include "rivet/server.h"
#include "rivet/settings.h"

namespace rampart::blacklist {
namespace {

// The RPC server: written by the RPC task, read by the main thread at stop.
base::Mutex g_server_mu;
// Null until RunRivetService has made the server, and not reset after serving ends.
std::shared_ptr<rivet::Server> g_server GUARDED_BY(g_server_mu);

// What one IPDisable call let in came to: its audit line and notification.
struct CallRecord {
  std::string ip, caller, caller_name, ext;
  bool simulated = false;
  std::string decision;                // empty: none recorded
  std::vector<std::string> escalated;  // the call's other decisions (repeat offenders)
  const char* outcome = "ok";
  size_t count = 0;  // devices written, or for a refused or simulated call those it would have written
  size_t skipped = 0;
};

// Text from outside is formatted with {:?}, which quotes and escapes it, so a line break in ext
// cannot split the audit line. Optional parts are left out when empty; two escalated ids a and b
// come out as " escalated=a,b".
void LogAudit(const CallRecord& c) {
  std::string extra;
  if (c.simulated) extra += " simulated=true";
  if (!c.decision.empty()) extra += " decision=" + c.decision;
  for (size_t i = 0; i < c.escalated.size(); ++i) extra += (i == 0 ? " escalated=" : ",") + c.escalated[i];
  const std::string named = c.caller_name.empty() ? std::string() : fmt::format(" caller_name={:?}", c.caller_name);
  LOG_INFO("IPDisable audit: ip={:?} caller={:?}{} ext={:?} count={} skipped={} outcome={}{}", c.ip, c.caller, named,
           c.ext, c.count, c.skipped, c.outcome, extra);
}

// The fields are copied into a Decision that the closure owns, because the closure may run after
// IPDisable has returned and its CallRecord is gone.
void QueueNotification(BanNotifier& notifier, const CallRecord& c) {
  decisions::Decision d;
  d.id = c.decision;
  d.ip = c.ip;
  d.caller = c.caller;
  d.caller_name = c.caller_name;
  d.count = static_cast<int64_t>(c.count);
  d.escalated = c.escalated;
  notifier.Notify([d, outcome = std::string(c.outcome), simulated = c.simulated]() mutable {
    // The expiry the ledger recorded (it depends on the devices' earlier bans).
    if (!d.id.empty()) {
      // Requires that a non-empty id implies a ledger. If the lookup fails, the document is still
      // built, with expires left at its default.
      Result<decisions::Decision> recorded = Ledger()->Get(d.id);
      if (recorded.has_value()) d.expires = recorded->expires;
    }
    return BanDocument(d, outcome, simulated);
  });
}

// A call refused for its token returns before any query or write, and leaves a warning and a
// metric but no audit line or notification. Later failures run through the whole reporting part
// below.
Status IPDisable(const CallerTokens& tokens, const rivet::RequestContext& ctx, const pb::IPDisable& request,
                 pb::ReplyIPDisable* reply) {
  CallRecord call{.ip = request.GetIP(), .caller = std::string(ctx.Peer()), .ext = request.GetExt()};
  if (!tokens.empty()) {
    const TokenCheck check = tokens.Check(ctx.GetMetaData(), call.caller_name);
    if (check != TokenCheck::kOk) {
      LOG_WARN("IPDisable refused: caller={:?} token {}", call.caller, TokenCheckReason(check));
      CountUnauthorized(TokenCheckReason(check));
      return Status::FailedPrecondition(std::string(kErrUnauthorized));
    }
  }
  DeviceQuery query = [](const std::string& q, int64_t from, int64_t to) {
    return logstore::GetAllLogs(login::kLoginRecordStore, "", q, from, to, false);
  };
  const config::DecisionsConfig& conf = config::Data().decisions;
  const DisableLimits limits{.max_devices = conf.max_devices};
  IPDisableOutcome out;
  const auto start = std::chrono::steady_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Derived from now_ms rather than read again, so that both values in the ban request name the
  // same instant: 1700000000123 ms gives 1700000000 s.
  const int64_t now = now_ms / 1000;
  const decisions::BanRequest ban{call.ip, call.caller, call.ext, now, now_ms, call.caller_name};
  decisions::Ledger* ledger = Ledger();
  // The config's simulate switch counts only with a ledger, while a caller can ask for a dry run
  // without one. SimulatedWriter can thus be handed a null ledger, unlike LedgerWriter, which
  // takes a reference.
  call.simulated = (ledger != nullptr && conf.simulate) || WantsDryRun(ctx.GetMetaData());
  Status s;
  if (call.simulated) {
    SimulatedWriter writer(ledger, ban);
    s = DisableDevices(call.ip, now, query, writer, out, limits);
    call.decision = writer.id();
  } else if (ledger != nullptr) {
    LedgerWriter writer(*ledger, ban);
    s = DisableDevices(call.ip, now, query, writer, out, limits);
    // The id is read after DisableDevices has driven the writer; it is empty when no decision was
    // recorded, and then none is counted.
    call.decision = writer.id();
    call.escalated = writer.escalated();
    if (!call.decision.empty()) CountDecision(out.written, out.skipped);
  } else {
    HMSetWriter writer(Redis());
    s = DisableDevices(call.ip, now, query, writer, out, limits);
  }
  if (out.refused) CountRefusedCall("max_devices");
  if (call.simulated && s.ok()) CountSimulatedCall();
  CountIPDisable(s.ok(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 call.simulated ? 0 : out.written);  // a simulated call wrote nothing
  // The order of the tests matters: a refusal is named first, whatever out.status holds. A failed
  // call that was not refused is a query failure if out.status is non-zero, else a write failure.
  call.outcome = s.ok() ? "ok" : out.refused ? "refused" : out.status != 0 ? "query failed" : "write failed";
  // With 12 devices found and 9 written, a real call logs 9, a simulated or refused one 12.
  call.count = call.simulated || out.refused ? out.found : out.written;
  call.skipped = out.skipped;
  LogAudit(call);
  if (BanNotifier* notifier = Notifier()) QueueNotification(*notifier, call);
  reply->SetStatus(out.status);
  reply->SetMsg(out.msg);
  return s;
}

}  // namespace

rivet::Receiver RampartReceiver() {
  // Built once and shared by the method's closure, which keeps the tokens alive for as long as the
  // receiver's method exists.
  auto tokens = std::make_shared<const CallerTokens>(config::Data().rivet_tokens);
  return rivet::Receiver{{rivet::MakeMethod<pb::IPDisable, pb::ReplyIPDisable>(
      "IPDisable",
      [tokens](const rivet::RequestContext& ctx, const pb::IPDisable& request, pb::ReplyIPDisable* reply) {
        return IPDisable(*tokens, ctx, request, reply);
      },
      rivet::Blocking::kMayBlock)}};
}

void RunRivetService(StopContext& stop) {
  const config::Config& cfg = config::Data();
  Result<std::shared_ptr<rivet::Registry>> registry = rivet::NewRegistryWithDefaultConfig(
      cfg.nacos.namespace_id, cfg.nacos.ip, cfg.nacos.port, NacosAccessFromConfig(cfg.nacos));
  // Panic level ends the process, so the dereference below is reached only with a registry; the
  // later checks rely on the same.
  if (!registry.has_value()) LOG_PANIC(kNacosFailedFmt, registry.error().message());
  rivet::RegisterRegistry(*registry);

  rivet::ServerOption option{.max_frame = cfg.rivet_max_frame};
  if (!cfg.rivet_allow.empty()) {
    Result<net::PeerAllow> allow = net::PeerAllow::Parse(cfg.rivet_allow);
    if (!allow.has_value()) LOG_PANIC("rivet_allow: {}", allow.error().message());
    option.allow = std::move(*allow);
    option.on_refused = [](const std::string&) { CountRefusedCaller(); };
  }
  Result<std::shared_ptr<rivet::Server>> server = rivet::NewServer(cfg.service_name, std::move(option));
  if (!server.has_value()) LOG_PANIC("failed to create rivet server: {}", server.error().message());
  {
    base::MutexLock lock(g_server_mu);
    // Published before the check of `stop` below. A stop that came earlier found no server to
    // close but is seen by that check, provided the stopping side cancels `stop` before it calls
    // CloseRivetServer; a later one finds the server here.
    g_server = *server;
  }
  Status registered = (*server)->Register(RampartReceiver(), {});
  if (!registered.ok()) LOG_PANIC("failed to register rivet methods: {}", registered.message());

  // A stop that came while the registry or server were being made: do not serve.
  if (stop.Cancelled()) return;
  LOG_INFO("run rivet server");
  Status served = (*server)->Serve("tcp", cfg.rivet_addr);
  // ErrShutdown is how Serve reports an ordinary close, so it must not end the process as a
  // failure.
  if (!served.ok() && !(served == rivet::ErrShutdown())) LOG_PANIC(kServeFailedFmt, served.message());
}

void CloseRivetServer() {
  std::shared_ptr<rivet::Server> server;
  {
    base::MutexLock lock(g_server_mu);
    server = g_server;
  }
  // Closed outside the lock through a reference of its own, so that a slow Close does not hold up
  // RivetServerListening.
  if (server) (void)server->Close();
}

bool RivetServerListening() {
  base::MutexLock lock(g_server_mu);
  return g_server != nullptr && !g_server->ListenAddr().empty();
}

}  // namespace rampart::blacklist
