// Provisioning: creating logstores with their indexes from a JSON definition list, e.g.
//   [{"name":"login_for_defense","ttl":30,"shard":2,"autosplit":true,"max_split_shard":0,
//     "indexs":{"hallip":{"type":"text","doc_value":false}}}]
// All functions are thread-safe; they block on the service (and CreateLogStoreByJSONString
// pauses after each creation).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/status.h"
#include "logstore/client.h"
#include "logstore/json_decode.h"

namespace rampart::logstore {

// An index-key definition as written in the definition text.
struct IndexKeyDefine {
  std::vector<std::string> token;
  bool case_sensitive = false;
  std::string type;
  bool doc_value = false;
  std::string alias;    // read, not passed on
  bool chn = false;     // read, not passed on
  JsonValue json_keys;  // read, not passed on
};

// One logstore definition.
struct LogStoreJSONDefine {
  std::string name;
  int64_t ttl = 0;
  int64_t shard = 0;
  bool autosplit = false;
  int64_t max_split_shard = 0;  // 0 or absent: 16
  std::map<std::string, IndexKeyDefine> indexs;
};

// The 21 default separators: , space ' " ; = ( ) [ ] { } ? @ & < > / : \n \t
const std::vector<std::string>& DefaultParticiple();

// The field key of a definition: no token -> DefaultParticiple(); no type -> "long";
// doc_value inverted (absent/false -> statistics on); caseSensitive as given.
IndexKey ToIndexKey(const IndexKeyDefine& define);

// The full-text part of every index created here: default separators, not case-sensitive,
// no include/exclude keys, no Chinese segmentation.
IndexLine DefaultIndexLine();

// Creates every logstore of the definition list `json_str` that does not exist yet, in order,
// each with its index; stops at the first error (earlier logstores stay). Errors:
// "project not exist [<project>] <cause>", "unknown error: <cause>",
// "failed to create logstore [<name>] <cause>", "failed to get logstore object [<name>] <cause>",
// "failed to add index for <name> <cause>". Text that does not decode creates nothing and is
// no error (the decode line goes to standard error). `settle` is the pause after a creation.
Status CreateLogStoreByJSONString(LogProject& log_project, std::string_view json_str,
                                  std::chrono::milliseconds settle = std::chrono::seconds(15));

// Creates the index of `ls` with `index_keys` and DefaultIndexLine().
Status CreateIndexForLogStore(const LogStore& ls, const std::map<std::string, IndexKey>& index_keys);

// The client's create-logstore call.
Status CreateLogStore(LogProject& log_project, std::string_view name, int ttl, int shard_cnt,
                      bool auto_split, int max_split_shard);

template <>
struct JsonFields<IndexKeyDefine> {
  static constexpr auto fields = std::make_tuple(
      JsonField("token", &IndexKeyDefine::token),
      JsonField("caseSensitive", &IndexKeyDefine::case_sensitive),
      JsonField("type", &IndexKeyDefine::type), JsonField("doc_value", &IndexKeyDefine::doc_value),
      JsonField("alias", &IndexKeyDefine::alias), JsonField("chn", &IndexKeyDefine::chn),
      JsonField("json_keys", &IndexKeyDefine::json_keys));
};

template <>
struct JsonFields<LogStoreJSONDefine> {
  static constexpr auto fields = std::make_tuple(
      JsonField("name", &LogStoreJSONDefine::name), JsonField("ttl", &LogStoreJSONDefine::ttl),
      JsonField("shard", &LogStoreJSONDefine::shard),
      JsonField("autosplit", &LogStoreJSONDefine::autosplit),
      JsonField("max_split_shard", &LogStoreJSONDefine::max_split_shard),
      JsonField("indexs", &LogStoreJSONDefine::indexs));
};

}  // namespace rampart::logstore
