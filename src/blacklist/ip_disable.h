// Device blacklisting: the devices that logged in through an attacked lobby
// server in the last 30 minutes get the weight -1 in the Redis hash "userweight".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "blacklist/device_writer.h"
#include "login/login_store.h"
#include "base/result.h"
#include "logstore/rows.h"

namespace rampart::blacklist {

inline constexpr char kUserWeightKey[] = "userweight";
inline constexpr char kBlacklistWeight[] = "-1";
inline constexpr int64_t kLookBackSeconds = 1800;
inline constexpr size_t kBatchSize = 100;

// The log-service query for the distinct device codes behind `ip`, without its
// paging clause. `ip` enters only as an escaped literal: as a double-quoted
// search value (when it can be carried safely there) and as a SQL string.
std::string BuildDeviceQuery(std::string_view ip);

// Runs a query over [from, to] of the login logstore (GetAllLogs of the default project).
using DeviceQuery = std::function<Result<logstore::Rows>(const std::string& query, int64_t from, int64_t to)>;

struct IPDisableOutcome {
  int32_t status = 0;
  std::string msg;
  size_t written = 0;  // device codes in batches that Redis accepted
  size_t skipped = 0;  // device codes left out as never banned
  size_t found = 0;    // device codes the call would ban (never-banned ones left out)
  bool refused = false;  // more devices than the cap: nothing written
};

// What one call may do.
struct DisableLimits {
  int64_t max_devices = 0;  // most devices one call may ban; 0: no cap
};

// "refused: 48213 devices exceed decisions.max_devices 20000"
std::string RefusedText(size_t found, int64_t max_devices);

// The IPDisable operation: queries the devices behind `ip` as of `now` (Unix
// seconds), leaves out the writer's never-banned ones, writes the rest in
// batches of at most 100 fields, fills `out`. Gives the query's error
// (out.status -1, nothing written), the never-ban lookup's error (nothing
// written), FailedPrecondition with RefusedText when more devices than
// `limits.max_devices` were found (out.refused, nothing written), or the first
// failed write's error (out.msg still reports the total).
Status DisableDevices(std::string_view ip, int64_t now, const DeviceQuery& query, DeviceWriter& writer,
                      IPDisableOutcome& out, const DisableLimits& limits = {});

}  // namespace rampart::blacklist
