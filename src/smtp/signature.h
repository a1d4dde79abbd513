// The signature of a webhook POST, so that a receiver can tell rampart's
// alerts from anyone else's: the header
//   X-Rampart-Signature: t=<unix seconds>,v1=<hex HMAC-SHA256(secret, "<t>.<body>")>
// The time is signed with the body, so a receiver that also bounds the age of
// t refuses a recorded POST played again later.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rampart::smtp {

inline constexpr std::string_view kSignatureHeader = "X-Rampart-Signature";

// The header's value for `body` sent at `t` (Unix seconds).
std::string WebhookSignature(std::string_view secret, int64_t t, std::string_view body);

}  // namespace rampart::smtp
