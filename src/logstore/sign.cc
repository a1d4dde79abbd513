/*
 * Builds the text that a request signature covers and signs it, and also makes the date and
 * body-digest strings that go into that text. StringToSign normalises header names and sorts
 * headers and parameters, so callers may list distinct names in any order; Sign then runs an HMAC
 * over the text and encodes the result. The functions share no state.
 */
#include "logstore/sign.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>

#include <algorithm>
#include <cctype>

namespace rampart::logstore::internal {

std::string HttpDate(std::time_t t) {
  // Fixed tables keep the names English whatever the locale, which strftime would not promise.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Md5HexUpper(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, so a char above 0x7f must pass
  // through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Base64(const unsigned char* data, std::size_t len) {
  // Each started group of 3 bytes becomes 4 characters: a 20-byte SHA-1 MAC gives 4 * (22 / 3) =
  // 28. EVP_EncodeBlock also writes a NUL, which falls on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                          static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string StringToSign(std::string_view method, std::string_view content_md5,
                         std::string_view content_type, std::string_view date,
                         const Pairs& headers, std::string_view path, const Pairs& params) {
  std::string out;
  out.append(method).append("\n");
  out.append(content_md5).append("\n");
  out.append(content_type).append("\n");
  out.append(date).append("\n");
  Pairs canonical;
  for (const auto& [name, value] : headers) {
    std::string lower = Lower(name);
    // This name also matches the prefix test below, so it has to be skipped first.
    if (lower == "x-log-date") continue;
    if (lower.starts_with("x-log-") || lower.starts_with("x-acs-")) {
      canonical.emplace_back(std::move(lower), std::string(Trim(value)));
    }
  }
  // Names are already lower-case here, so the case a caller used cannot change the order.
  std::sort(canonical.begin(), canonical.end());
  for (const auto& [name, value] : canonical) out.append(name).append(":").append(value).append("\n");
  out.append(path);
  if (!params.empty()) {
    Pairs sorted = params;
    // Only names are compared, and stability keeps repeated names in the order given.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.append("?");
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) out.append("&");
      out.append(sorted[i].first).append("=").append(sorted[i].second);
    }
  }
  return out;
}

std::string Sign(std::string_view secret, std::string_view text, bool sha256) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(sha256 ? EVP_sha256() : EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  return Base64(mac, len);
}

}  // namespace rampart::logstore::internal
