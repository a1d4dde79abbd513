#include "rivet/settings.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace rampart::rivet {
namespace {

// Function-local statics: the protocol and codec register themselves during
// start-up, possibly from other translation units' initialisers, so the
// storage must exist before its first use whatever the initialisation order.
struct Settings {
  std::atomic<Protocol*> protocol{nullptr};
  std::atomic<Codec*> codec{nullptr};
  std::mutex mu;  // Guards the members below.
  TransporterCreator transporter_creator;
  ServerTransporterCreator server_transporter_creator;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<logging::Logger> logger;
  std::vector<std::shared_ptr<ServerFilter>> global_filters;
};

Settings& S() {
  static Settings* settings = new Settings();  // Never destroyed: used until exit.
  return *settings;
}

}  // namespace

void RegisterProtocol(Protocol* protocol) { S().protocol.store(protocol); }
Protocol* GetProtocol() { return S().protocol.load(); }

void RegisterCodec(Codec* codec) { S().codec.store(codec); }
Codec* GetCodec() { return S().codec.load(); }

void RegisterTransporter(TransporterCreator t, ServerTransporterCreator st) {
  std::lock_guard lock(S().mu);
  S().transporter_creator = std::move(t);
  S().server_transporter_creator = std::move(st);
}

std::unique_ptr<Transporter> GetTransporter() {
  TransporterCreator create;
  {
    std::lock_guard lock(S().mu);
    create = S().transporter_creator;
  }
  if (!create) return nullptr;
  return create();
}

std::unique_ptr<ServerTransporter> GetServerTransporter() {
  ServerTransporterCreator create;
  {
    std::lock_guard lock(S().mu);
    create = S().server_transporter_creator;
  }
  if (!create) return nullptr;
  return create();
}

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(S().mu);
  S().registry = std::move(registry);
}

std::shared_ptr<Registry> GetRegistry() {
  static const auto default_registry = std::make_shared<DefaultRegistry>();
  std::lock_guard lock(S().mu);
  return S().registry ? S().registry : default_registry;
}

std::shared_ptr<logging::Logger> GetLogger() {
  static const std::shared_ptr<logging::Logger> default_logger =
      std::make_shared<logging::DefaultLogger>(std::nullopt);
  std::lock_guard lock(S().mu);
  return S().logger ? S().logger : default_logger;
}

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  std::lock_guard lock(S().mu);
  S().logger = std::move(logger);
}

void RegisterServerFilter(std::shared_ptr<ServerFilter> filter) {
  std::lock_guard lock(S().mu);
  S().global_filters.push_back(std::move(filter));
}

std::vector<std::shared_ptr<ServerFilter>> GetGlobalServerFilters() {
  std::lock_guard lock(S().mu);
  return S().global_filters;
}

void ClearGlobalServerFilters() {
  std::lock_guard lock(S().mu);
  S().global_filters.clear();
}

}  // namespace rampart::rivet
