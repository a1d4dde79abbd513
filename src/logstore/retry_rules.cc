/*
 * Sorts a failed send by its HTTP status and error code against lists in the config, and works out
 * the wait before the next try, with no state of its own.
 */
#include "logstore/retry_rules.h"

#include <algorithm>
#include <cstdint>

namespace rampart::logstore::internal {

bool GivesUp(const ProducerConfig& config, const ServiceError& e) {
  if (e.http_status == 400 && e.error_code == "RequestTimeExpired") return false;
  const auto& no_retry = config.no_retry_status_codes;
  return std::find(no_retry.begin(), no_retry.end(), e.http_status) != no_retry.end();
}

bool Splits(const ProducerConfig& config, const ServiceError& e) {
  if (e.http_status == 413 || e.error_code == "PostBodyTooLarge") return true;
  const auto& codes = config.split_error_codes;
  return e.http_status == 400 && std::find(codes.begin(), codes.end(), e.error_code) != codes.end();
}

std::chrono::milliseconds RetryBackoff(const ProducerConfig& config, int attempts) {
  // The exponent stops at 20, which bounds the factor however long the failures last: attempts 1
  // waits the base, 4 waits 8 times it, 21 and more 2^20 times, before the cap.
  auto backoff = config.base_retry_backoff * (int64_t{1} << std::clamp(attempts - 1, 0, 20));
  return std::min(backoff, config.max_retry_backoff);
}

}  // namespace rampart::logstore::internal
