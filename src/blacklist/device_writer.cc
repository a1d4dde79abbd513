/*
 * Carries one call's batches to its destination and gives back a Status per batch, in batch order:
 * a pipelined HMSET, a ban recorded by the ledger, or a dry run. The ledger-backed writers keep
 * the decision id as a side result of Write, so it has meaning only afterwards.
 */
#include "blacklist/device_writer.h"

#include "blacklist/ip_disable.h"

namespace rampart::blacklist {

std::vector<Status> HMSetWriter::Write(const std::vector<redis::HashFields>& batches, size_t) {
  if (batches.empty()) return {};
  return redis_.HMSetPipelined(kUserWeightKey, batches);
}

std::vector<Status> LedgerWriter::Write(const std::vector<redis::HashFields>& batches, size_t skipped) {
  decisions::BanOutcome out = ledger_.Ban(request_, batches, static_cast<int64_t>(skipped));
  id_ = out.id;
  escalated_ = out.escalated;
  return out.batches;
}

Result<std::unordered_set<std::string>> SimulatedWriter::NeverBan() {
  if (ledger_ == nullptr) return std::unordered_set<std::string>{};
  return ledger_->NeverBan();
}

std::vector<Status> SimulatedWriter::Write(const std::vector<redis::HashFields>& batches, size_t skipped) {
  std::vector<Status> out(batches.size());
  if (ledger_ == nullptr) return out;
  Result<std::string> id = ledger_->Simulate(request_, batches, static_cast<int64_t>(skipped));
  if (!id.has_value()) {
    // The decision covers the whole call, so a failed recording fails every batch alike.
    for (Status& s : out) s = id.error();
    return out;
  }
  id_ = *id;
  return out;
}

}  // namespace rampart::blacklist
