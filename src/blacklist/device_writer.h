// Where IPDisable writes its batches: plain HMSETs of the blacklist hash, or
// the decisions ledger, which also records what each device had before.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "decisions/ledger.h"
#include "redis/client.h"

namespace rampart::blacklist {

class DeviceWriter {
 public:
  virtual ~DeviceWriter() = default;

  // The device codes never written; asked once per call, before batching.
  virtual Result<std::unordered_set<std::string>> NeverBan() { return std::unordered_set<std::string>{}; }

  // Writes each batch (device code -> weight); one Status per batch, in order.
  // `skipped`: the devices left out as never banned.
  virtual std::vector<Status> Write(const std::vector<redis::HashFields>& batches, size_t skipped) = 0;
};

// One HMSET of the blacklist hash per batch, pipelined on one connection.
class HMSetWriter final : public DeviceWriter {
 public:
  explicit HMSetWriter(redis::Client& redis) : redis_(redis) {}
  std::vector<Status> Write(const std::vector<redis::HashFields>& batches, size_t skipped) override;

 private:
  redis::Client& redis_;
};

// Records the call as a decision of `ledger` and writes through it.
class LedgerWriter final : public DeviceWriter {
 public:
  LedgerWriter(decisions::Ledger& ledger, decisions::BanRequest request)
      : ledger_(ledger), request_(std::move(request)) {}

  Result<std::unordered_set<std::string>> NeverBan() override { return ledger_.NeverBan(); }
  std::vector<Status> Write(const std::vector<redis::HashFields>& batches, size_t skipped) override;

  // After Write: the decision's id; empty when it was not recorded.
  const std::string& id() const { return id_; }
  // After Write: the decisions of repeat offenders banned longer, if any.
  const std::vector<std::string>& escalated() const { return escalated_; }

 private:
  decisions::Ledger& ledger_;
  const decisions::BanRequest request_;
  std::string id_;
  std::vector<std::string> escalated_;
};

// A simulated call: writes nothing to the blacklist; with a ledger, records the
// call as a simulated decision. Each batch is answered as a real write would be
// when nothing fails.
class SimulatedWriter final : public DeviceWriter {
 public:
  // `ledger` may be null (no decisions record): then nothing is recorded.
  SimulatedWriter(decisions::Ledger* ledger, decisions::BanRequest request)
      : ledger_(ledger), request_(std::move(request)) {}

  Result<std::unordered_set<std::string>> NeverBan() override;
  std::vector<Status> Write(const std::vector<redis::HashFields>& batches, size_t skipped) override;

  // After Write: the simulated decision's id; empty without a ledger.
  const std::string& id() const { return id_; }

 private:
  decisions::Ledger* ledger_;
  const decisions::BanRequest request_;
  std::string id_;
};

}  // namespace rampart::blacklist
