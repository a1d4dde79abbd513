/*
 * Renders the time once and uses that text both in the signed string and in the returned value, so
 * the two cannot differ.
 */
#include "smtp/signature.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace rampart::smtp {

std::string WebhookSignature(std::string_view secret, int64_t t, std::string_view body) {
  const std::string stamp = std::to_string(t);
  std::string signed_text;
  signed_text.reserve(stamp.size() + 1 + body.size());
  signed_text.append(stamp).append(".").append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(), mac, &mac_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "t=" + stamp + ",v1=";
  for (unsigned int i = 0; i < mac_len; ++i) {
    // High nibble first: the byte 0x0a becomes "0a", and SHA-256's 32 bytes become 64 digits.
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

}  // namespace rampart::smtp
