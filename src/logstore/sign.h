// Request signing of the log service (v1, "LOG <key id>:<signature>"):
//   StringToSign = VERB \n CONTENT-MD5 \n CONTENT-TYPE \n DATE \n
//                  sorted "x-log-*"/"x-acs-*" headers as "name:value\n"
//                  path ["?" sorted decoded "key=value" joined by "&"]
//   Signature    = Base64(HMAC-SHA1(secret, StringToSign))
// Pure functions, thread-safe.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rampart::logstore::internal {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// RFC 1123 date in GMT with a two-digit day: "Wed, 01 Jan 2025 00:00:00 GMT".
std::string HttpDate(std::time_t t);

// MD5 of `data` as 32 upper-case hex characters.
std::string Md5HexUpper(std::string_view data);

// The canonical string of one request. `headers` are all headers sent (any case); only
// x-log-*/x-acs-* ones (except x-log-date) are taken. `params` are unencoded.
std::string StringToSign(std::string_view method, std::string_view content_md5,
                         std::string_view content_type, std::string_view date,
                         const Pairs& headers, std::string_view path, const Pairs& params);

// Base64 of HMAC-SHA1 (or HMAC-SHA256) of `text` with `secret`.
std::string Sign(std::string_view secret, std::string_view text, bool sha256 = false);

}  // namespace rampart::logstore::internal
