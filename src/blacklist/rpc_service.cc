#include "blacklist/rpc_service.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "blacklist/device_writer.h"
#include "blacklist/ip_disable.h"
#include "blacklist/nacos_options.h"
#include "logging/logger.h"
#include "login/login_store.h"
#include "rivet/registry/nacos/nacos_registry.h"
#include "rivet/settings.h"

namespace rampart::blacklist {
namespace {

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

void LogAudit(const CallRecord& c) {
  std::string extra;
  if (c.simulated) extra += " simulated=true";
  if (!c.decision.empty()) extra += " decision=" + c.decision;
  for (size_t i = 0; i < c.escalated.size(); ++i) extra += (i == 0 ? " escalated=" : ",") + c.escalated[i];
  const std::string named = c.caller_name.empty() ? std::string() : fmt::format(" caller_name={:?}", c.caller_name);
  LOG_INFO("IPDisable audit: ip={:?} caller={:?}{} ext={:?} count={} skipped={} outcome={}{}", c.ip, c.caller, named,
           c.ext, c.count, c.skipped, c.outcome, extra);
}

decisions::Decision NotificationOf(const CallRecord& c) {
  decisions::Decision d;
  d.id = c.decision;
  d.ip = c.ip;
  d.caller = c.caller;
  d.caller_name = c.caller_name;
  d.count = static_cast<int64_t>(c.count);
  d.escalated = c.escalated;
  return d;
}

}  // namespace

RpcServiceOptions RpcServiceOptionsFromConfig(const config::Config& cfg) {
  return {.service_name = cfg.service_name,
          .addr = cfg.rivet_addr,
          .max_frame = cfg.rivet_max_frame,
          .allow = cfg.rivet_allow,
          .tokens = cfg.rivet_tokens,
          .nacos = cfg.nacos,
          .max_devices = cfg.decisions.max_devices};
}

RpcService::RpcService(RpcServiceOptions options, logstore::Project& project, redis::Client& redis,
                       DecisionService* decisions, BlacklistMetrics& metrics)
    : options_(std::move(options)),
      tokens_(options_.tokens),
      project_(project),
      redis_(redis),
      decisions_(decisions),
      metrics_(metrics) {}

Status RpcService::IPDisable(const rivet::RequestContext& ctx, const pb::IPDisable& request,
                             pb::ReplyIPDisable* reply) {
  CallRecord call{.ip = request.GetIP(), .caller = std::string(ctx.Peer()), .ext = request.GetExt()};
  if (!tokens_.empty()) {
    const TokenCheck check = tokens_.Check(ctx.GetMetaData(), call.caller_name);
    if (check != TokenCheck::kOk) {
      LOG_WARN("IPDisable refused: caller={:?} token {}", call.caller, TokenCheckReason(check));
      metrics_.CountUnauthorized(TokenCheckReason(check));
      return Status::FailedPrecondition(std::string(kErrUnauthorized));
    }
  }
  DeviceQuery query = [this](const std::string& q, int64_t from, int64_t to) {
    return project_.GetAllLogs(login::kLoginRecordStore, "", q, from, to, false);
  };
  const DisableLimits limits{.max_devices = options_.max_devices};
  IPDisableOutcome out;
  const auto start = std::chrono::steady_clock::now();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t now = now_ms / 1000;
  const decisions::BanRequest ban{call.ip, call.caller, call.ext, now, now_ms, call.caller_name};
  decisions::Ledger* ledger = decisions_ != nullptr ? &decisions_->ledger() : nullptr;
  call.simulated = (decisions_ != nullptr && decisions_->simulate()) || WantsDryRun(ctx.GetMetaData());
  Status s;
  if (call.simulated) {
    SimulatedWriter writer(ledger, ban);
    s = DisableDevices(call.ip, now, query, writer, out, limits);
    call.decision = writer.id();
  } else if (ledger != nullptr) {
    LedgerWriter writer(*ledger, ban);
    s = DisableDevices(call.ip, now, query, writer, out, limits);
    call.decision = writer.id();
    call.escalated = writer.escalated();
    if (!call.decision.empty()) metrics_.CountDecision(out.written, out.skipped);
  } else {
    HMSetWriter writer(redis_);
    s = DisableDevices(call.ip, now, query, writer, out, limits);
  }
  if (out.refused) metrics_.CountRefusedCall("max_devices");
  if (call.simulated && s.ok()) metrics_.CountSimulatedCall();
  metrics_.CountIPDisable(s.ok(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                          call.simulated ? 0 : out.written);  // a simulated call wrote nothing
  call.outcome = s.ok() ? "ok" : out.refused ? "refused" : out.status != 0 ? "query failed" : "write failed";
  call.count = call.simulated || out.refused ? out.found : out.written;
  call.skipped = out.skipped;
  LogAudit(call);
  if (decisions_ != nullptr) decisions_->NotifyBan(NotificationOf(call), call.outcome, call.simulated);
  reply->SetStatus(out.status);
  reply->SetMsg(out.msg);
  return s;
}

rivet::Receiver RpcService::Receiver() {
  return rivet::Receiver{{rivet::MakeMethod<pb::IPDisable, pb::ReplyIPDisable>(
      "IPDisable",
      [this](const rivet::RequestContext& ctx, const pb::IPDisable& request, pb::ReplyIPDisable* reply) {
        return IPDisable(ctx, request, reply);
      },
      rivet::Blocking::kMayBlock)}};
}

void RpcService::Run(StopContext& stop) {
  const config::NacosConfig& nacos = options_.nacos;
  Result<std::shared_ptr<rivet::Registry>> registry =
      rivet::NewRegistryWithDefaultConfig(nacos.namespace_id, nacos.ip, nacos.port, NacosAccessFromConfig(nacos));
  if (!registry.has_value()) LOG_PANIC(kNacosFailedFmt, registry.error().message());
  rivet::RegisterRegistry(*registry);

  rivet::ServerOption option{.max_frame = options_.max_frame};
  if (!options_.allow.empty()) {
    Result<net::PeerAllow> allow = net::PeerAllow::Parse(options_.allow);
    if (!allow.has_value()) LOG_PANIC("rivet_allow: {}", allow.error().message());
    option.allow = std::move(*allow);
    option.on_refused = [this](const std::string&) { metrics_.CountRefusedCaller(); };
  }
  Result<std::shared_ptr<rivet::Server>> server = rivet::NewServer(options_.service_name, std::move(option));
  if (!server.has_value()) LOG_PANIC("failed to create rivet server: {}", server.error().message());
  {
    base::MutexLock lock(mu_);
    server_ = *server;
  }
  Status registered = (*server)->Register(Receiver(), {});
  if (!registered.ok()) LOG_PANIC("failed to register rivet methods: {}", registered.message());

  // A stop that came while the registry or server were being made: do not serve.
  if (stop.Cancelled()) return;
  LOG_INFO("run rivet server");
  Status served = (*server)->Serve("tcp", options_.addr);
  if (!served.ok() && !(served == rivet::ErrShutdown())) LOG_PANIC(kServeFailedFmt, served.message());
}

void RpcService::Close() {
  std::shared_ptr<rivet::Server> server;
  {
    base::MutexLock lock(mu_);
    server = server_;
  }
  if (server) (void)server->Close();
}

bool RpcService::Listening() const {
  base::MutexLock lock(mu_);
  return server_ != nullptr && !server_->ListenAddr().empty();
}

admin::CheckResult RpcService::Readiness() const {
  return Listening() ? admin::CheckResult::Ready() : admin::CheckResult::NotReady("not listening");
}

}  // namespace rampart::blacklist
