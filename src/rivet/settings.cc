#include "rivet/settings.h"

#include <mutex>
#include <utility>

namespace rampart::rivet {
namespace {

// A leaked function-local static: settings may be touched from other
// translation units' initialisers and until the last thread ends.
struct Settings {
  std::mutex mu;  // Guards the members below.
  std::shared_ptr<Registry> registry;
  std::shared_ptr<logging::Logger> logger;
};

Settings& S() {
  static Settings* settings = new Settings();  // Never destroyed: used until exit.
  return *settings;
}

}  // namespace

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

}  // namespace rampart::rivet
