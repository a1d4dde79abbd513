// The webhook POST over libcurl: the JSON document to a recipient's URL,
// headers User-Agent "QZMonitor" and Content-Type "application/json",
// a 30 s time-out for the whole request.
//
// Thread-safe: Post may run on many threads at once; each thread keeps its
// own curl handle so that connections to a webhook are reused.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace rampart::smtp {

// What a POST came to: an answer with its status, or why there was none.
struct WebhookResponse {
  enum class Outcome {
    kAnswered,          // status and body are set
    kUnusableUrl,       // not an absolute http(s) URL: no retry can help
    kUnreachable,       // no connection (refused, no route, name not resolved)
    kTimedOut,          // no whole answer within the time-out
    kConnectionBroken,  // the connection ended before the answer was complete
    kUnreadableAnswer,  // the answer is no HTTP response
    kTlsFailed,         // the TLS handshake with the webhook failed
    kCancelled,         // the relay is stopping
    kFailed,            // any other failure of the request
  };
  Outcome outcome = Outcome::kFailed;
  long status = 0;     // the HTTP status (kAnswered)
  std::string body;    // the response body (kAnswered)
  std::string error;   // for the log (all but kAnswered): "webhook <masked url>: <curl's text>", or
                       // "webhook <masked url> timed out after <N> s: <curl's text>"
};

// A short text for a failed outcome that names no host, port or URL, for
// the sending mail server: "webhook unreachable", "webhook timed out", ...
std::string_view WebhookFailureCause(WebhookResponse::Outcome outcome);

class WebhookClient {
 public:
  explicit WebhookClient(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // POSTs `body` to `url` with `headers` ("Name: value" each) besides the
  // usual ones; kCancelled once Cancel was called.
  WebhookResponse Post(const std::string& url, std::string_view body,
                       const std::vector<std::string>& headers = {}) const;

  // Aborts requests in progress and refuses new ones (at stop).
  void Cancel() { cancelled_.store(true); }

 private:
  std::chrono::milliseconds timeout_;
  std::atomic<bool> cancelled_{false};
};

inline constexpr std::string_view kErrWebhookCancelled = "webhook request cancelled: shutting down";

}  // namespace rampart::smtp
