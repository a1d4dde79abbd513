/*
 * Decides whether an RPC call's metadata names a configured caller, and whether it asks for a
 * simulated call. The constructor keeps a digest in place of each token; Check digests the
 * presented token in the same way and compares the two.
 */
#include "blacklist/caller_tokens.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace rampart::blacklist {
namespace {

// The blank belongs to the prefix, and case counts: "bearer x" does not match.
constexpr std::string_view kBearer = "Bearer ";

// Gives the 32 raw bytes, not hex, so the result may contain NUL bytes.
std::string Digest(std::string_view text) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

CallerTokens::CallerTokens(const std::vector<config::RivetToken>& tokens) {
  for (const config::RivetToken& t : tokens) callers_.push_back({t.name, Digest(t.token)});
}

TokenCheck CallerTokens::Check(const rivet::MetaDataPtr& meta, std::string& name) const {
  if (!meta) return TokenCheck::kMissing;
  auto it = meta->find(kAuthorizationMetaKey);
  if (it == meta->end() || it->second.empty()) return TokenCheck::kMissing;
  std::string_view value = it->second;
  if (value.substr(0, kBearer.size()) != kBearer) return TokenCheck::kWrong;
  // Digests have one length whatever was sent, so the comparison's time
  // depends on neither text; every caller is compared, no early exit.
  const std::string presented = Digest(value.substr(kBearer.size()));
  const Caller* match = nullptr;
  for (const Caller& c : callers_) {
    // A later match replaces an earlier one: if two callers share a token, the last configured
    // gives the name.
    if (CRYPTO_memcmp(c.digest.data(), presented.data(), presented.size()) == 0) match = &c;
  }
  if (match == nullptr) return TokenCheck::kWrong;
  name = match->name;
  return TokenCheck::kOk;
}

std::string_view TokenCheckReason(TokenCheck check) {
  switch (check) {
    case TokenCheck::kOk: return "ok";
    case TokenCheck::kMissing: return "missing";
    case TokenCheck::kWrong: return "wrong";
  }
  return "wrong";
}

bool WantsDryRun(const rivet::MetaDataPtr& meta) {
  if (!meta) return false;
  auto it = meta->find(kDryRunMetaKey);
  // Compared exactly, so "False" and "0" ask for a simulated call too.
  return it != meta->end() && !it->second.empty() && it->second != "false";
}

}  // namespace rampart::blacklist
