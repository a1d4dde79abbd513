/*
 * Creates logstores and their indexes from a JSON list of definitions. CreateLogStoreByJSONString
 * handles the entries in order: it looks each one up, skips it if it exists, and otherwise creates
 * it, pauses, fetches its handle and adds the index. The first error ends the run and leaves the
 * logstores created so far in place. An existing logstore is not compared with its definition, so
 * later edits to an entry do not reach it.
 */
#include "logstore/provision.h"

#include <fmt/format.h>

#include <thread>

#include "logstore/errors.h"
#include "logstore/logstore.h"

namespace rampart::logstore {

// Built once, on first use, and shared by reference; callers copy it into the key or line they
// fill.
const std::vector<std::string>& DefaultParticiple() {
  static const std::vector<std::string> kSeparators = {
      ",", " ", "'", "\"", ";", "=", "(", ")", "[", "]", "{",
      "}", "?", "@", "&",  "<", ">", "/", ":", "\n", "\t"};
  return kSeparators;
}

IndexKey ToIndexKey(const IndexKeyDefine& define) {
  IndexKey key;
  // An empty token list or type in the definition means "use the default": the shared separators
  // here, "long" for the type below.
  key.token = define.token.empty() ? DefaultParticiple() : define.token;
  key.case_sensitive = define.case_sensitive;
  key.type = define.type.empty() ? "long" : define.type;
  key.doc_value = !define.doc_value;
  return key;
}

IndexLine DefaultIndexLine() {
  IndexLine line;
  line.token = DefaultParticiple();
  return line;
}

// The whole-line index is set even when `index_keys` is empty. The keys come from a map, so they
// are unique and sorted by field name.
Status CreateIndexForLogStore(const LogStore& ls, const std::map<std::string, IndexKey>& index_keys) {
  Index index;
  index.line = DefaultIndexLine();
  index.keys.assign(index_keys.begin(), index_keys.end());
  return ls.CreateIndex(index);
}

Status CreateLogStore(LogProject& log_project, std::string_view name, int ttl, int shard_cnt,
                      bool auto_split, int max_split_shard) {
  return log_project.CreateLogStore(name, ttl, shard_cnt, auto_split, max_split_shard);
}

namespace {

// Keeps the status code of the cause and replaces only its text, so callers can still branch on
// the code.
Status Fail(const Status& cause, std::string text) { return Status(cause.code(), std::move(text)); }

}  // namespace

Status CreateLogStoreByJSONString(LogProject& log_project, std::string_view json_str,
                                  std::chrono::milliseconds settle) {
  auto logger = GetLogger();
  std::vector<LogStoreJSONDefine> defines;
  JsonDecode(json_str, defines);
  const std::size_t n = defines.size();
  for (std::size_t i = 0; i < n; ++i) {
    LogStoreJSONDefine& def = defines[i];
    auto existing = log_project.GetLogStore(def.name);
    // Zero stands for "not set" and becomes 16.
    if (def.max_split_shard == 0) def.max_split_shard = 16;
    if (existing.has_value()) {
      logger->Infof(kLogStoreExistFmt, i + 1, n, def.name);
      continue;
    }
    Status err = existing.error();
    // The cases are told apart by the text of the error message, so rewording it in the client
    // would change the path taken here. Only LogStoreNotExist leads on to creation.
    if (err.message().find("ProjectNotExist") != std::string::npos) {
      return Fail(err, fmt::format(kProjectNotExistFmt, log_project.name(), err.message()));
    }
    if (err.message().find("LogStoreNotExist") == std::string::npos) {
      return Fail(err, fmt::format(kUnknownErrorFmt, err.message()));
    }
    logger->Infof(kCreatingFmt, i + 1, n, def.name);
    Status created = CreateLogStore(log_project, def.name, static_cast<int>(def.ttl),
                                    static_cast<int>(def.shard), def.autosplit,
                                    static_cast<int>(def.max_split_shard));
    if (!created.ok()) {
      return Fail(created, fmt::format(kCreateLogStoreFailedFmt, def.name, created.message()));
    }
    // Runs once per logstore created: with the default of 15 s, three new ones take at least 45 s.
    std::this_thread::sleep_for(settle);
    // Looked up again because `existing` holds an error and no handle.
    auto ls = log_project.GetLogStore(def.name);
    if (!ls.has_value()) {
      return Fail(ls.error(), fmt::format(kGetLogStoreObjectFailedFmt, def.name, ls.error().message()));
    }
    if (!def.indexs.empty()) logger->Infof(kAddIndexFmt, def.name);
    std::map<std::string, IndexKey> keys;
    for (const auto& [field, key_define] : def.indexs) keys[field] = ToIndexKey(key_define);
    // Not tied to the check above: without fields the logstore still gets its line index, only the
    // log line is left out.
    Status indexed = CreateIndexForLogStore(*ls, keys);
    if (!indexed.ok()) {
      return Fail(indexed, fmt::format(kAddIndexFailedFmt, def.name, indexed.message()));
    }
    logger->Infof(kCreatedFmt, def.name);
  }
  return Status::Ok();
}

}  // namespace rampart::logstore
