#include "smtp/webhook.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace rampart::smtp {
namespace {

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

size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One handle per thread, reset before each use: keeps the connection cache.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (handle) curl_easy_reset(handle.get());
  return handle.get();
}

}  // namespace

WebhookClient::WebhookClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  InitCurlOnce();
}

Result<std::string> WebhookClient::Post(const std::string& url, std::string_view body) const {
  if (cancelled_.load()) return Status::Cancelled(std::string(kErrWebhookCancelled));
  // Refuse what is not an absolute http(s) URL before any connection is tried.
  CURLU* parsed = curl_url();
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) {
    return Status::InvalidArgument(std::string("parse url: ") + curl_url_strerror(uc));
  }
  CURL* h = ThreadHandle();
  if (h == nullptr) return Status::Internal("curl_easy_init failed");
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "QZMonitor");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);  // the handshake; the whole POST within timeout_
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
  // No "Expect: 100-continue" round trip for larger documents.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return response;
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Status::Cancelled(std::string(kErrWebhookCancelled));
  std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return Status::InvalidArgument(text);
  }
  return Status::Unavailable(text);
}

}  // namespace rampart::smtp
