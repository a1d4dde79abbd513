// The HTTP exchange with a list of Nacos naming servers over libcurl: every
// parameter percent-encoded in the query string, an empty body, only HTTP
// 200 counts as success, and a failed exchange moves on to the next server.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "rivet/registry/nacos/naming_client.h"

namespace rampart::rivet {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%40y": names and values percent-encoded except RFC 3986 unreserved characters.
std::string EncodeQuery(const QueryParams& params);

// Thread-safe; one libcurl easy handle per request. `cancel`, when given,
// must outlive the object: once it reads true, requests in flight are
// aborted and new ones fail at once.
class NacosHttp {
 public:
  NacosHttp(std::vector<NamingServerConfig> servers, const std::atomic<bool>* cancel);

  // Sends `method` `path` (below the context path, e.g. "/v1/ns/instance")
  // to the servers in turn, starting from the next one in rotation, each
  // once, and returns the first 200 answer's body. Error (kUnavailable):
  // "nacos request METHOD PATH failed: HOST:PORT: cause[; HOST:PORT: cause]"
  // where a cause is libcurl's text or "HTTP <status>: <body>".
  Result<std::string> Call(std::string_view method, std::string_view path,
                           const QueryParams& params, std::chrono::milliseconds timeout) const;

  // GET /v1/ns/operator/metrics on every server until one says "UP".
  // Error: "cannot reach nacos server HOST:PORT: cause[; ...]".
  Status Probe(std::chrono::milliseconds timeout) const;

 private:
  // One exchange with one server: the body of a 200 answer, or the cause.
  Result<std::string> Exchange(const NamingServerConfig& server, std::string_view method,
                               const std::string& path_and_query,
                               std::chrono::milliseconds timeout) const;

  const std::vector<NamingServerConfig> servers_;
  const std::atomic<bool>* const cancel_;
  mutable std::atomic<size_t> next_server_{0};
};

}  // namespace rampart::rivet
