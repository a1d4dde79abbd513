#include "rivet/settings.h"

#include <utility>

#include "base/mutex.h"

namespace rampart::rivet {
namespace {

// A leaked function-local static: settings may be touched from other
// translation units' initialisers and until the last thread ends.
struct Settings {
  base::Mutex mu;
  std::shared_ptr<Registry> registry GUARDED_BY(mu);
  std::shared_ptr<logging::Logger> logger GUARDED_BY(mu);
};

Settings& S() {
  static Settings* settings = new Settings();  // Never destroyed: used until exit.
  return *settings;
}

}  // namespace

void RegisterRegistry(std::shared_ptr<Registry> registry) {
  Settings& s = S();
  base::MutexLock lock(s.mu);
  s.registry = std::move(registry);
}

std::shared_ptr<Registry> GetRegistry() {
  static const auto default_registry = std::make_shared<DefaultRegistry>();
  Settings& s = S();
  base::MutexLock lock(s.mu);
  return s.registry ? s.registry : default_registry;
}

std::shared_ptr<logging::Logger> GetLogger() {
  static const std::shared_ptr<logging::Logger> default_logger =
      std::make_shared<logging::DefaultLogger>(std::nullopt);
  Settings& s = S();
  base::MutexLock lock(s.mu);
  return s.logger ? s.logger : default_logger;
}

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  Settings& s = S();
  base::MutexLock lock(s.mu);
  s.logger = std::move(logger);
}

}  // namespace rampart::rivet
