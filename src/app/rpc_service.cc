#include "app/rpc_service.h"

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>

#include "app/ip_disable.h"
#include "app/redis_init.h"
#include "app/service_metrics.h"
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
std::mutex g_server_mu;
std::shared_ptr<rivet::Server> g_server;  // guarded by g_server_mu

Status IPDisable(const rivet::RequestContext&, const pb::IPDisable& request, pb::ReplyIPDisable* reply) {
  DeviceQuery query = [](const std::string& q, int64_t from, int64_t to) {
    return logstore::GetAllLogs(kLoginRecordStore, "", q, from, to, false);
  };
  IPDisableOutcome out;
  const auto start = std::chrono::steady_clock::now();
  Status s = DisableDevices(request.GetIP(), time(nullptr), query, Redis(), out);
  CountIPDisable(s.ok(), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 out.written);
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

  Result<std::shared_ptr<rivet::Server>> server = rivet::NewServer(cfg.service_name, rivet::ServerOption{.max_frame = cfg.rivet_max_frame});
  if (!server.has_value()) LOG_PANIC("failed to create rivet server: {}", server.error().message());
  {
    std::lock_guard lock(g_server_mu);
    g_server = *server;
  }
  Status registered = (*server)->Register(RampartReceiver(), {});
  if (!registered.ok()) LOG_PANIC("failed to register rivet methods: {}", registered.message());

  // A stop that came while the registry or server were being made: do not serve.
  if (stop.Cancelled()) return;
  LOG_INFO("run rivet server");
  Status served = (*server)->Serve("tcp", cfg.rivet_addr);
  if (!served.ok() && !(served == rivet::ErrShutdown())) LOG_PANIC("failed to serve rivet: {}", served.message());
}

void CloseRivetServer() {
  std::shared_ptr<rivet::Server> server;
  {
    std::lock_guard lock(g_server_mu);
    server = g_server;
  }
  if (server) (void)server->Close();
}

bool RivetServerListening() {
  std::lock_guard lock(g_server_mu);
  return g_server != nullptr && !g_server->ListenAddr().empty();
}

}  // namespace rampart::app
