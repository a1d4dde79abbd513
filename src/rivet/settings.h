// Framework-wide settings of rivet: the frame protocol, the codec, the
// transport creators, the registry, the framework's console logger and the
// filters every new server starts with.
//
// Each is set at start-up, before the first server is created, and only read
// afterwards; setters and getters are nevertheless safe to call from any
// thread. Registered protocol and codec objects are not owned and must live
// until the process ends (they are process-wide singletons).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "logging/console_logger.h"
#include "rivet/registry.h"

namespace rampart::rivet {

class Codec;
class Protocol;
class Transporter;
class ServerTransporter;
class ServerFilter;

using TransporterCreator = std::function<std::unique_ptr<Transporter>()>;
using ServerTransporterCreator = std::function<std::unique_ptr<ServerTransporter>()>;

// Makes `protocol` the process-wide frame protocol (nullptr: none).
void RegisterProtocol(Protocol* protocol);
Protocol* GetProtocol();  // nullptr until registered.

// Makes `codec` the process-wide codec (nullptr: none).
void RegisterCodec(Codec* codec);
Codec* GetCodec();  // nullptr until registered.

// Stores the creators of new connections and listeners (empty functions: none).
void RegisterTransporter(TransporterCreator t, ServerTransporterCreator st);
// A new unconnected Transporter / listener-less ServerTransporter; nullptr
// when no creator is registered or it gave none.
std::unique_ptr<Transporter> GetTransporter();
std::unique_ptr<ServerTransporter> GetServerTransporter();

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
