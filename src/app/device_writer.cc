/*
 * Passes prepared batches on to Redis, either directly or through the ledger, whose decision id is
 * kept for the caller.
 */
#include "app/device_writer.h"

#include "app/ip_disable.h"

namespace rampart::app {

std::vector<Status> HMSetWriter::Write(const std::vector<redis::HashFields>& batches, size_t) {
  // With nothing to write, the Redis client is not called at all.
  if (batches.empty()) return {};
  return redis_.HMSetPipelined(kUserWeightKey, batches);
}

std::vector<Status> LedgerWriter::Write(const std::vector<redis::HashFields>& batches, size_t skipped) {
  decisions::BanOutcome out = ledger_.Ban(request_, batches, static_cast<int64_t>(skipped));
  id_ = out.id;
  return out.batches;
}

}  // namespace rampart::app
