// The Kafka runner's console logger. Every runner line goes through Log().
// Thread-safe: Log() and SetLogger() may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "logging/console_logger.h"

namespace rampart::kafka {

// A new console logger on standard output with `level` (0: debug and up).
std::unique_ptr<logging::Logger> DefaultLogger(int8_t level);

// The runner's logger; DefaultLogger(0) until SetLogger replaces it. The returned
// reference stays usable until the logger is replaced.
std::shared_ptr<logging::Logger> Log();

// Replaces the runner's logger (tests capture lines this way).
void SetLogger(std::shared_ptr<logging::Logger> logger);

}  // namespace rampart::kafka
