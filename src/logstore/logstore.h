// The log-service project client's library-level operations: the process-wide default project
// and the functions that forward to it, and the library's console logger.
//
//   RETURN_IF_ERROR(logstore::Init(options));                        // once, at start
//   logstore::Insert("login_for_defense", "rampart", fields, {ts});    // any thread
//   auto rows = logstore::GetAllLogs("login_for_defense", "", query, from, to, false);
//
// Thread-safety: Init runs once before any other call; every other function may be called from
// any thread. Before Init succeeds, Insert and GetAllLogs fail with kNoDefaultProjectText.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "logging/console_logger.h"
#include "logstore/errors.h"
#include "logstore/project.h"
#include "logstore/provision.h"
#include "logstore/rows.h"

namespace rampart::logstore {

// Creates a project with NewProject and, on success, makes it the default project. The default
// project lives until the process ends (it is never destroyed, so exit does not wait for its
// producer). REQUIRES: called once, before any other thread uses the library.
Status Init(const Options& conf, ProjectOptions options = {});

// The default project, or nullptr before Init.
Project* DefaultProject();

// Project::Insert of the default project.
Status Insert(std::string_view table, std::string_view topic,
              const std::map<std::string, std::string>& data,
              std::initializer_list<uint32_t> log_timestamp = {});
Status Insert(std::string_view table, std::string_view topic, std::span<const Content> data,
              std::initializer_list<uint32_t> log_timestamp = {});
Status Insert(std::string_view table, std::string_view topic, const RecordContents& data,
              std::initializer_list<uint32_t> log_timestamp = {}, Delivery delivery = {});

// Project::GetAllLogs of the default project.
Result<Rows> GetAllLogs(std::string_view log_store_name, std::string_view topic,
                        std::string_view query, int64_t from, int64_t to, bool reverse);

// A new console logger with `level` (0 at start).
std::unique_ptr<logging::Logger> DefaultLogger(int8_t level);

// Replaces the library's logger (safe while other threads log).
void SetLogger(std::shared_ptr<logging::Logger> logger);

// The library's current logger; never null.
std::shared_ptr<logging::Logger> GetLogger();

}  // namespace rampart::logstore
