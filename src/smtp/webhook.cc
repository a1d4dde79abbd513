/*
 * Posts a document with libcurl and sorts whatever happens into a WebhookResponse. Post refuses
 * early when the client is cancelled or the URL does not parse, then sets up the calling thread's
 * own curl handle, blocks until the transfer ends, and maps curl's result through OutcomeOf. The
 * threads share only the client's time-out and its cancel flag, which a running transfer polls
 * through the progress callback.
 */
#include "smtp/webhook.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include <memory>
#include <mutex>

#include "smtp/url_mask.h"

namespace rampart::smtp {
namespace {

// libcurl's global set-up has to come before its other calls; call_once makes clients constructed
// on several threads wait for a single run.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl may call this many times for one response, so it appends. Returning anything but the full
// byte count would make curl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Post reports
// as kCancelled.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One handle per thread, reset before each use: keeps the connection cache.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  // The reset drops every option, including pointers to the previous Post's locals, but keeps live
  // connections.
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

WebhookResponse Failure(WebhookResponse::Outcome outcome, std::string error) {
  WebhookResponse r;
  r.outcome = outcome;
  r.error = std::move(error);
  return r;
}

WebhookResponse::Outcome OutcomeOf(CURLcode rc) {
  using Outcome = WebhookResponse::Outcome;
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Outcome::kUnusableUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Outcome::kUnreachable;
    // The connect limit ends here too, so a host that never replies counts as kTimedOut, not
    // kUnreachable.
    case CURLE_OPERATION_TIMEDOUT:
      return Outcome::kTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return Outcome::kConnectionBroken;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Outcome::kUnreadableAnswer;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return Outcome::kTlsFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return Outcome::kCancelled;
    default:
      return Outcome::kFailed;
  }
}

}  // namespace

std::string_view WebhookFailureCause(WebhookResponse::Outcome outcome) {
  using Outcome = WebhookResponse::Outcome;
  switch (outcome) {
    case Outcome::kAnswered: return "webhook answered";
    case Outcome::kUnusableUrl: return "webhook url unusable";
    case Outcome::kUnreachable: return "webhook unreachable";
    case Outcome::kTimedOut: return "webhook timed out";
    case Outcome::kConnectionBroken: return "webhook connection broken";
    case Outcome::kUnreadableAnswer: return "webhook answer unreadable";
    case Outcome::kTlsFailed: return "webhook TLS handshake failed";
    case Outcome::kCancelled: return "service shutting down";
    // Listed instead of a default, so that a compiler can warn when a new outcome has no text.
    case Outcome::kFailed: break;
  }
  return "webhook request failed";
}

WebhookClient::WebhookClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  InitCurlOnce();
}

WebhookResponse WebhookClient::Post(const std::string& url, std::string_view body,
                                    const std::vector<std::string>& extra_headers) const {
  using Outcome = WebhookResponse::Outcome;
  // Covers a Cancel that came before this call; a later one is noticed by AbortWhenCancelled
  // during the transfer.
  if (cancelled_.load()) return Failure(Outcome::kCancelled, std::string(kErrWebhookCancelled));
  // Refuse what is not an absolute http(s) URL before any connection is tried.
  CURLU* parsed = curl_url();
  // With no flags the parser demands a scheme: "example.com/hook" fails here.
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) {
    return Failure(Outcome::kUnusableUrl, std::string("parse url: ") + curl_url_strerror(uc));
  }
  CURL* h = ThreadHandle();
  if (h == nullptr) return Failure(Outcome::kFailed, "curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Stops schemes that the parser accepts but a webhook may not use: an ftp URL ends in
  // CURLE_UNSUPPORTED_PROTOCOL, hence kUnusableUrl.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer without copying, so `body` must stay valid until the transfer ends.
  // The explicit size below is needed because a string_view need not end in a NUL.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "QZMonitor");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);  // the handshake; the whole POST within timeout_
  // Keeps curl from using signals for time-outs, which is unsuitable with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  // Progress calls are off by default; without this line Cancel could not interrupt a running
  // request.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
  // No "Expect: 100-continue" round trip for larger documents.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // The append returns the head of the same list, so ownership is released first; otherwise reset
  // would free the list it has just been given.
  for (const std::string& h : extra_headers) headers.reset(curl_slist_append(headers.release(), h.c_str()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(h);
  // Any complete HTTP answer counts, also an error status: a 500 gives kAnswered with status 500,
  // and judging it is left to the caller.
  if (rc == CURLE_OK) {
    WebhookResponse r;
    r.outcome = Outcome::kAnswered;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(response);
    return r;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Failure(Outcome::kCancelled, std::string(kErrWebhookCancelled));
  // The log line names the webhook (tokens masked) and, for a time-out, how long it waited.
  const std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
  const Outcome outcome = OutcomeOf(rc);
  // Whole seconds, rounded down but at least 1: 2,900,000 us is logged as 2 s and 400,000 us as 1
  // s.
  if (outcome == Outcome::kTimedOut) {
    curl_off_t took_us = 0;
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &took_us);
    return Failure(outcome, fmt::format("webhook {} timed out after {} s: {}", MaskUrl(url),
                                        std::max<curl_off_t>(1, took_us / 1'000'000), text));
  }
  return Failure(outcome, fmt::format("webhook {}: {}", MaskUrl(url), text));
}

}  // namespace rampart::smtp
