// Device blacklisting's readiness checks:
//   "rpc"      the RPC server is bound to rivet_addr
//   "redis"    a PING on a connection of its own answers within 500 ms (cached 1 s)
#pragma once

#include "admin/readiness.h"

namespace rampart::blacklist {

void AddRpcReadinessCheck(admin::Readiness& readiness);
void AddRedisReadinessCheck(admin::Readiness& readiness);

}  // namespace rampart::blacklist
