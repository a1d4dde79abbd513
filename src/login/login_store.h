// The log-service store of login records: written by the login recorder, queried by
// device blacklisting.
#pragma once

namespace rampart::login {

inline constexpr char kLoginRecordStore[] = "login_for_defense";

// The logstore's definition for the provisioning operations (CreateLogStoreByJSONString): 30
// days, 2 shards that may split, and the index the device query needs. It reads `hallip` (the
// search and the WHERE) and `devicecode` (the SELECT): both text, with statistics on, since SQL
// reads a field only through them ("doc_value": false turns them on in this form).
inline constexpr char kLoginRecordStoreDefinition[] =
    R"([{"name":"login_for_defense","ttl":30,"shard":2,"autosplit":true,"max_split_shard":0,)"
    R"("indexs":{"devicecode":{"type":"text","doc_value":false},"hallip":{"type":"text","doc_value":false}}}])";

}  // namespace rampart::login
