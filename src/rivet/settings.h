// Framework-wide settings of rivet: the registry, the framework's console
// logger and the filters every new server starts with. (The frame protocol,
// the codec and the transport creators are registered through
// rivet/protocol.h, rivet/codec.h and rivet/transporter.h, included here.)
//
// Each is set at start-up, before the first server is created, and only read
// afterwards; setters and getters are nevertheless safe to call from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "logging/console_logger.h"
#include "rivet/codec.h"
#include "rivet/protocol.h"
#include "rivet/transporter.h"
#include "rivet/registry.h"

namespace rampart::rivet {

class ServerFilter;

// Makes `registry` the process-wide registry; nullptr restores the default one.
void RegisterRegistry(std::shared_ptr<Registry> registry);
std::shared_ptr<Registry> GetRegistry();  // Never null.

// The framework's console logger: no level, every call writes a line on
// standard output. SetLogger replaces it (tests capture lines this way);
// nullptr restores the default. Hold the returned pointer while using it.
std::shared_ptr<logging::Logger> GetLogger();
void SetLogger(std::shared_ptr<logging::Logger> logger);

// Filters copied into every server that NewServer creates after this call.
void RegisterServerFilter(std::shared_ptr<ServerFilter> filter);
std::vector<std::shared_ptr<ServerFilter>> GetGlobalServerFilters();
// Empties the list above (tests).
void ClearGlobalServerFilters();

}  // namespace rampart::rivet
