#include "nacos/nacos_http.h"

#include "net/percent_encode.h"
#include "nacos/naming_json.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace rampart::nacos {
namespace {

constexpr std::string_view kUserAgent = "rampart-naming/1.0";
// A naming server sits in the service's own network: a handshake that takes
// longer means the server is down, and the next one is tried.
constexpr std::chrono::milliseconds kConnectTimeout{3000};

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HostPort(const NamingServerConfig& server) {
  return server.ip_addr + ":" + std::to_string(server.port);
}

constexpr std::string_view kLoginPath = "/v1/auth/users/login";
// Opens a failed login's cause inside a request's error.
constexpr char kLoginFailed[] = "login failed: ";

// "3" for 3000 ms, "0.5" for 500 ms.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000.0);
}

// A 403 whose text says the token is no longer good: worth one fresh login.
bool TokenRefused(const Status& s) {
  const std::string& m = s.message();
  return m.starts_with("HTTP 403: ") &&
         (m.find("token expired") != std::string::npos || m.find("token invalid") != std::string::npos);
}

// Naming answers are small; a larger one is refused rather than buffered.
constexpr size_t kMaxBodyBytes = 16 << 20;

struct Body {
  std::string text;
  bool too_large = false;
};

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

NacosHttp::NacosHttp(std::vector<NamingServerConfig> servers, const std::atomic<bool>* cancel,
                     NacosAccess access)
    : servers_(std::move(servers)), cancel_(cancel), access_(std::move(access)) {
  InitCurlOnce();
}

Result<std::string> NacosHttp::Exchange(const NamingServerConfig& server, std::string_view method,
                                        const std::string& path_and_query,
                                        std::chrono::milliseconds timeout,
                                        const std::string* form) const {
  if (cancel_ != nullptr && cancel_->load()) return Status::Cancelled("naming client closed");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Status::Internal("curl_easy_init failed");
  const std::string scheme = server.scheme.empty() ? "http" : server.scheme;
  std::string url = scheme + "://" + HostPort(server) + server.context_path + path_and_query;
  const std::chrono::milliseconds connect_timeout = std::min(timeout, kConnectTimeout);
  Body body;
  std::string method_text(method);
  char error[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Request-Module: Naming"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // Naming servers are reached directly.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  if (!access_.tls_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, access_.tls_ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, AbortWhenCancelled);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel_));
  if (form != nullptr) {
    // A login: the credentials go in the body, never in a URL that may be logged.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  } else if (method_text != "GET") {
    // Parameters travel in the query; the body is empty (Content-Length: 0).
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Status::Cancelled("naming client closed");
    if (body.too_large) {
      return Status::Unavailable("answer larger than " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      const bool connecting = std::string_view(error).find("onnect") != std::string_view::npos;
      return Status::DeadlineExceeded(connecting ? "connect timed out after " + Seconds(connect_timeout) + " s"
                                                 : "timed out after " + Seconds(timeout) + " s");
    }
    return Status::Unavailable(error[0] != '\0' ? error : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return Status::Unavailable("HTTP " + std::to_string(status) + ": " + body.text);
  }
  return std::move(body.text);
}

Result<std::string> NacosHttp::Call(std::string_view method, std::string_view path,
                                    const QueryParams& params,
                                    std::chrono::milliseconds timeout) const {
  if (servers_.empty()) return Status::FailedPrecondition("no nacos server configured");
  std::string causes;
  size_t first = next_server_.fetch_add(1) % servers_.size();
  for (size_t i = 0; i < servers_.size(); ++i) {
    const NamingServerConfig& server = servers_[(first + i) % servers_.size()];
    Result<std::string> answer = Authorized(server, method, path, params, timeout);
    if (answer.has_value()) return answer;
    if (answer.error().code() == StatusCode::kCancelled) return answer.error();
    if (!causes.empty()) causes += "; ";
    causes += HostPort(server) + ": " + answer.error().message();
  }
  return Status::Unavailable("nacos request " + std::string(method) + " " + std::string(path) +
                             " failed: " + causes);
}

Status NacosHttp::Login(const NamingServerConfig& server, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(token_mu_);
  Status s = LoginLocked(server, timeout);
  if (s.ok() || s.code() == StatusCode::kCancelled) return s;
  return Status::Unavailable("nacos login at " + HostPort(server) + " failed: " +
                             s.message().substr(std::string_view(kLoginFailed).size()));
}

Status NacosHttp::LoginLocked(const NamingServerConfig& server, std::chrono::milliseconds timeout) const {
  const std::string form = EncodeQuery({{"username", access_.username}, {"password", access_.password}});
  Result<std::string> body = Exchange(server, "POST", std::string(kLoginPath), timeout, &form);
  Result<LoginAnswer> answer = body.has_value() ? ParseLoginAnswer(*body) : Result<LoginAnswer>(body.error());
  if (!answer.has_value()) {
    if (answer.error().code() == StatusCode::kCancelled) return answer.error();
    return Status::Unavailable(std::string(kLoginFailed) + answer.error().message());
  }
  // Renewed when 90 % of the lifetime has passed; a server that gives none is asked again in a minute.
  const int64_t ttl_ms = answer->token_ttl_s > 0 ? answer->token_ttl_s * 1000 : 60'000;
  token_ = answer->access_token;
  renew_at_ = Clock::now() + std::chrono::milliseconds(ttl_ms - ttl_ms / 10);
  return Status::Ok();
}

Result<std::string> NacosHttp::Token(const NamingServerConfig& server,
                                     std::chrono::milliseconds timeout) const {
  base::MutexLock lock(token_mu_);
  if (token_.empty() || Clock::now() >= renew_at_) RETURN_IF_ERROR(LoginLocked(server, timeout));
  return token_;
}

Result<std::string> NacosHttp::Authorized(const NamingServerConfig& server, std::string_view method,
                                          std::string_view path, const QueryParams& params,
                                          std::chrono::milliseconds timeout) const {
  if (access_.username.empty()) {
    std::string path_and_query(path);
    if (!params.empty()) path_and_query += "?" + EncodeQuery(params);
    return Exchange(server, method, path_and_query, timeout);
  }
  Result<std::string> answer = Status::Internal("no attempt");
  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSIGN_OR_RETURN(std::string token, Token(server, timeout));
    QueryParams with_token = params;
    with_token.emplace_back("accessToken", token);
    answer = Exchange(server, method, std::string(path) + "?" + EncodeQuery(with_token), timeout);
    if (answer.has_value() || !TokenRefused(answer.error())) return answer;
    // The server no longer takes the token (expired early, or its secret changed): log in again.
    base::MutexLock lock(token_mu_);
    if (token_ == token) token_.clear();
  }
  return answer;
}

Status NacosHttp::Probe(std::chrono::milliseconds timeout) const {
  std::string causes;
  for (const NamingServerConfig& server : servers_) {
    Result<std::string> answer = Authorized(server, "GET", "/v1/ns/operator/metrics", {}, timeout);
    // A refused login is the operator's to fix, not a server to skip.
    if (!answer.has_value() && answer.error().message().starts_with(std::string(kLoginFailed) + "HTTP 403: ")) {
      return Status::Unavailable("nacos login at " + HostPort(server) + " failed: " +
                                 answer.error().message().substr(std::string_view(kLoginFailed).size()));
    }
    std::string cause;
    if (answer.has_value()) {
      Result<std::string> status = ParseServerStatus(*answer);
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

}  // namespace rampart::nacos
