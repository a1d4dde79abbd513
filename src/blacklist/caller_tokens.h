// Callers of the RPC service that prove who they are: each call carries the
// metadata pair "authorization: Bearer <token>" of one configured caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "rivet/codec/proto/header.h"

namespace rampart::blacklist {

// The error reply of a call without a valid token.
inline constexpr std::string_view kErrUnauthorized = "unauthorized";
// The metadata key that carries the token.
inline constexpr std::string_view kAuthorizationMetaKey = "authorization";
// The metadata key of a one-off simulated call (any value but "" and "false").
inline constexpr std::string_view kDryRunMetaKey = "dry_run";

// Why a call was not let in.
enum class TokenCheck { kOk, kMissing, kWrong };

// The configured tokens; immutable, so thread-safe.
class CallerTokens {
 public:
  explicit CallerTokens(const std::vector<config::RivetToken>& tokens);

  bool empty() const { return callers_.empty(); }

  // Checks the call's metadata (null: none). On kOk sets `name` to the caller's
  // name. Every configured token is compared, in time independent of where
  // the texts differ, so the answer's timing tells nothing of the tokens.
  TokenCheck Check(const rivet::MetaDataPtr& meta, std::string& name) const;

 private:
  struct Caller {
    std::string name;
    std::string digest;  // SHA-256 of the token
  };
  std::vector<Caller> callers_;
};

// "missing" or "wrong", for the log line and the counter.
std::string_view TokenCheckReason(TokenCheck check);

// Whether the call's metadata asks for a simulated call.
bool WantsDryRun(const rivet::MetaDataPtr& meta);

}  // namespace rampart::blacklist
