// The webhook POST over libcurl: the JSON document to a recipient's URL,
// headers User-Agent "QZMonitor" and Content-Type "application/json",
// a 30 s time-out for the whole request. Any HTTP status counts as delivered.
//
// Thread-safe: Post may run on many threads at once; each thread keeps its
// own curl handle so that connections to a webhook are reused.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rampart::smtp {

class WebhookClient {
 public:
  explicit WebhookClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // POSTs `body` to `url`; returns the response body whatever its status.
  // Errors (curl's text): a URL that cannot be used (InvalidArgument), no
  // connection, a broken connection or the time-out (Unavailable), and
  // kErrWebhookCancelled once Cancel was called.
  Result<std::string> Post(const std::string& url, std::string_view body) const;

  // Aborts requests in progress and refuses new ones (at stop).
  void Cancel() { cancelled_.store(true); }

 private:
  std::chrono::milliseconds timeout_;
  std::atomic<bool> cancelled_{false};
};

inline constexpr std::string_view kErrWebhookCancelled = "webhook request cancelled: shutting down";

}  // namespace rampart::smtp
