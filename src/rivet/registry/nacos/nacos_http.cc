/*
 * Sends a request to one of several naming servers with libcurl and turns the outcome into a body
 * or an error. Call and Probe walk the server list and leave each single transfer to Exchange,
 * which makes a fresh curl handle, gathers the answer through CollectBody and lets
 * AbortWhenCancelled watch the shared cancel flag. Causes are collected per server, so the final
 * error tells what went wrong at each one tried. After construction only the atomic rotation
 * counter changes, which is what lets calls run concurrently.
 */
#include "rivet/registry/nacos/nacos_http.h"

#include "net/percent_encode.h"
#include "rivet/registry/nacos/naming_json.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace rampart::rivet {
namespace {

constexpr std::string_view kUserAgent = "rampart-naming/1.0";
// A naming server sits in the service's own network: a handshake that takes
// longer means the server is down, and the next one is tried.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

// Global initialisation is not thread-safe in every libcurl build, so the once flag covers
// NacosHttp objects constructed on different threads.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HostPort(const NamingServerConfig& server) {
  return server.ip_addr + ":" + std::to_string(server.port);
}

// Naming answers are small; a larger one is refused rather than buffered.
constexpr size_t kMaxBodyBytes = 16 << 20;

struct Body {
  std::string text;
  bool too_large = false;
};

// An answer can arrive in several pieces, so the limit is tested on the running sum before
// appending: 16 * 1,048,576 = 16,777,216 bytes still pass, one more does not. too_large lets
// Exchange tell this stop from other write errors.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  if (body->text.size() + size * count > kMaxBodyBytes) {
    body->too_large = true;
    return 0;  // Makes libcurl end the transfer.
  }
  body->text.append(data, size * count);
  return size * count;
}

// libcurl progress hook: a non-zero return aborts the transfer.
int AbortWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel != nullptr && cancel->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Keeps the given order and repeated names; an empty value still yields "name=".
std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += net::PercentEncode(name);
    out += '=';
    out += net::PercentEncode(value);
  }
  return out;
}

NacosHttp::NacosHttp(std::vector<NamingServerConfig> servers, const std::atomic<bool>* cancel)
    : servers_(std::move(servers)), cancel_(cancel) {
  InitCurlOnce();
}

Result<std::string> NacosHttp::Exchange(const NamingServerConfig& server, std::string_view method,
                                        const std::string& path_and_query,
                                        std::chrono::milliseconds timeout) const {
  // The progress hook can only stop a transfer that has begun, so a closed client is turned away
  // here.
  if (cancel_ != nullptr && cancel_->load()) return Status::Cancelled("naming client closed");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Internal("curl_easy_init failed");
  std::string url = "http://" + HostPort(server) + server.context_path + path_and_query;
  Body body;
  std::string method_text(method);
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Request-Module: Naming"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Without this, libcurl may use signals to time out name lookups, which does not work in a
  // multi-threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // Naming servers are reached directly.
  // Covers the whole transfer, connecting included. libcurl takes 0 as "no limit", so callers must
  // pass a positive time.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // A 10000 ms timeout leaves 3000 ms for connecting; a 1000 ms one leaves 1000.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeout, kConnectTimeout).count()));
  // libcurl copies this string, so the temporary may die at the end of the line.
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  // The hook is called only while NOPROGRESS is 0; otherwise cancelling would have to wait for the
  // time-out.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_));
  if (method_text != "GET") {
    // Parameters travel in the query; the body is empty (Content-Length: 0).
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    // POSTFIELDS has switched the handle to POST; this replaces just the verb, so a DELETE also
    // goes out with an empty body.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Status::Cancelled("naming client closed");
    // Asked before libcurl's own text, which would speak only of a failed write.
    if (body.too_large) {
      return Status::Unavailable("answer larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    return Status::Unavailable(error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed by default, so a 302 ends up here as well.
  if (status != 200) {
    return Status::Unavailable("HTTP " + std::to_string(status) + ": " + body.text);
  }
  return std::move(body.text);
}

Result<std::string> NacosHttp::Call(std::string_view method, std::string_view path,
                                    const QueryParams& params,
                                    std::chrono::milliseconds timeout) const {
  if (servers_.empty()) return Status::FailedPrecondition("no nacos server configured");
  std::string path_and_query(path);
  if (!params.empty()) path_and_query += "?" + EncodeQuery(params);
  std::string causes;
  // With three servers and the counter at 4, first is 1 and the order is 1, 2, 0. The atomic step
  // gives concurrent calls different starting points.
  size_t first = next_server_.fetch_add(1) % servers_.size();
  for (size_t i = 0; i < servers_.size(); ++i) {
    const NamingServerConfig& server = servers_[(first + i) % servers_.size()];
    Result<std::string> answer = Exchange(server, method, path_and_query, timeout);
    if (answer.has_value()) return answer;
    // Cancelling concerns the whole client, so no other server is tried and the code stays
    // kCancelled instead of becoming kUnavailable.
    if (answer.error().code() == StatusCode::kCancelled) return answer.error();
    if (!causes.empty()) causes += "; ";
    causes += HostPort(server) + ": " + answer.error().message();
  }
  return Status::Unavailable("nacos request " + std::string(method) + " " + std::string(path) +
                             " failed: " + causes);
}

// Starts at the first server and leaves the rotation alone. Each server gets the full timeout, so
// the total wait grows with the list.
Status NacosHttp::Probe(std::chrono::milliseconds timeout) const {
  std::string causes;
  for (const NamingServerConfig& server : servers_) {
    Result<std::string> answer = Exchange(server, "GET", "/v1/ns/operator/metrics", timeout);
    std::string cause;
    if (answer.has_value()) {
      Result<std::string> status = ParseServerStatus(*answer);
      // An answer that cannot be parsed counts as an empty state, so the next server is tried.
      std::string state = status.has_value() ? *status : "";
      if (state == "UP") return Status::Ok();
      cause = "server status is \"" + state + "\", not \"UP\"";
    } else {
      cause = answer.error().message();
    }
    if (!causes.empty()) causes += "; ";
    causes += HostPort(server) + ": " + cause;
  }
  return Status::Unavailable("cannot reach nacos server " + causes);
}

}  // namespace rampart::rivet
