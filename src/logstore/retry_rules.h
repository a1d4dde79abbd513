// The producer's rules for a failed send, as pure functions of its config and the answer:
// whether the batch is given up, whether it is sent again in halves, and how long it waits
// before the next try. A failure that may pass (no answer, a time-out, 401, 403, 404, 429,
// 5xx, 400 RequestTimeExpired) is retried for as long as it lasts; only the statuses of
// `no_retry_status_codes` give a batch up. Thread-safe.
#pragma once

#include <chrono>

#include "logstore/client.h"
#include "logstore/producer.h"

namespace rampart::logstore::internal {

// True when no retry can fix the answer: its status is one of `no_retry_status_codes`,
// except 400 RequestTimeExpired (a clock fixes it).
bool GivesUp(const ProducerConfig& config, const ServiceError& e);

// True for a batch refused for its size (413, PostBodyTooLarge) or for what its records
// hold (400 with one of `split_error_codes`): halves of it may pass, down to single records.
bool Splits(const ProducerConfig& config, const ServiceError& e);

// The wait before try `attempts` + 1, after `attempts` (>= 1) failed tries: the base
// back-off doubled per failed try after the first, at most `max_retry_backoff`.
std::chrono::milliseconds RetryBackoff(const ProducerConfig& config, int attempts);

}  // namespace rampart::logstore::internal
