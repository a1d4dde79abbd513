// The HTTP exchange with a list of Nacos naming servers over libcurl: every
// parameter percent-encoded in the query string, an empty body, only HTTP
// 200 counts as success, and a failed exchange moves on to the next server.
// With a username, calls carry a login token (see NacosAccess).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "nacos/naming_client.h"

namespace rampart::nacos {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%40y": names and values percent-encoded except RFC 3986 unreserved characters.
std::string EncodeQuery(const QueryParams& params);

// Who calls and how https servers are trusted.
struct NacosAccess {
  // Empty: anonymous. Otherwise a token from POST <context>/v1/auth/users/login
  // (form username, password) goes as "accessToken" with every call; it is
  // renewed once 90 % of its tokenTtl has passed, and again (once per call)
  // when a server answers 403 with "token expired" or "token invalid".
  std::string username;
  std::string password;  // never logged
  std::string tls_ca_file;  // CA bundle for https; empty: the system's store
};

// Thread-safe; one libcurl easy handle per request. `cancel`, when given,
// must outlive the object: once it reads true, requests in flight are
// aborted and new ones fail at once.
class NacosHttp {
 public:
  NacosHttp(std::vector<NamingServerConfig> servers, const std::atomic<bool>* cancel,
            NacosAccess access = {});

  // Sends `method` `path` (below the context path, e.g. "/v1/ns/instance")
  // to the servers in turn, starting from the next one in rotation, each
  // once, and returns the first 200 answer's body. Error (kUnavailable):
  // "nacos request METHOD PATH failed: HOST:PORT: cause[; HOST:PORT: cause]"
  // where a cause is libcurl's text, "timed out after N s", "HTTP <status>:
  // <body>" or "login failed: <the same>".
  Result<std::string> Call(std::string_view method, std::string_view path,
                           const QueryParams& params, std::chrono::milliseconds timeout) const;

  // Logs in (when a username is set), then GET /v1/ns/operator/metrics on
  // every server until one says "UP". Errors: "cannot reach nacos server
  // HOST:PORT: cause[; ...]" (a cause may be "login failed: ..."); a login
  // the server refuses (403) as Login's, without trying further servers.
  Status Probe(std::chrono::milliseconds timeout) const;

  // A fresh login at `server`. Error (kUnavailable): "nacos login at HOST:PORT
  // failed: <cause>", e.g. "HTTP 403: unknown user!".
  Status Login(const NamingServerConfig& server, std::chrono::milliseconds timeout) const;

 private:
  using Clock = std::chrono::steady_clock;

  // One exchange with one server: the body of a 200 answer, or the cause.
  // `form`, when given, is sent as an urlencoded POST body.
  Result<std::string> Exchange(const NamingServerConfig& server, std::string_view method,
                               const std::string& path_and_query, std::chrono::milliseconds timeout,
                               const std::string* form = nullptr) const;
  // Exchange with the token added; renews it when due or refused.
  Result<std::string> Authorized(const NamingServerConfig& server, std::string_view method,
                                 std::string_view path, const QueryParams& params,
                                 std::chrono::milliseconds timeout) const;
  // Login's work. REQUIRES: token_mu_ held.
  Status LoginLocked(const NamingServerConfig& server, std::chrono::milliseconds timeout) const
      EXCLUSIVE_LOCKS_REQUIRED(token_mu_);
  // The current token, logging in at `server` first when there is none or it is due.
  Result<std::string> Token(const NamingServerConfig& server, std::chrono::milliseconds timeout) const;

  const std::vector<NamingServerConfig> servers_;
  const std::atomic<bool>* const cancel_;
  const NacosAccess access_;
  mutable std::atomic<size_t> next_server_{0};

  mutable base::Mutex token_mu_;  // Held through a login, so that one runs at a time.
  mutable std::string token_ GUARDED_BY(token_mu_);  // empty: log in first
  mutable Clock::time_point renew_at_ GUARDED_BY(token_mu_);
};

}  // namespace rampart::nacos
