// Framework-wide settings of rivet: the registry and the framework's console
// logger. (The codec and the transport creators are registered through
// rivet/codec.h and rivet/transporter.h, included here.)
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
#include "rivet/transporter.h"
#include "rivet/registry.h"

namespace rampart::rivet {

// Makes `registry` the process-wide registry; nullptr restores the default one.
void RegisterRegistry(std::shared_ptr<Registry> registry);
std::shared_ptr<Registry> GetRegistry();  // Never null.

// The framework's console logger: no level, every call writes a line on
// standard output. SetLogger replaces it (tests capture lines this way);
// nullptr restores the default. Hold the returned pointer while using it.
std::shared_ptr<logging::Logger> GetLogger();
void SetLogger(std::shared_ptr<logging::Logger> logger);

}  // namespace rampart::rivet
