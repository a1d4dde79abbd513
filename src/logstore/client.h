// The log-service REST client: a project handle (LogProject) and logstore handles (LogStore)
// over signed HTTP requests (libcurl). Errors of the service come back as a Status whose message
// carries the service's error code and its address, e.g.
//   "LogStoreNotExist: logstore x does not exist (HTTP 404, request 5B0A6B60BB6EE39764D458B5,
//    log service at http://127.0.0.1:8080)"
// and network failures as "request to the log service at http://127.0.0.1:8080 failed: <curl
// error>", or "... timed out after <N> s: <curl error>".
//
// Thread-safety: a LogProject and its LogStore handles may be used from any number of threads
// at once; each call takes an HTTP connection from a small pool inside the project.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "logstore/rows.h"

namespace rampart::logstore {

// The failure of one request, as the service or the network reported it.
struct ServiceError {
  int http_status = 0;      // 0: no HTTP answer (connection refused, time-out, ...)
  std::string error_code;   // the service's "errorCode"; empty for network failures
  std::string message;      // the service's "errorMessage", or the network error text
  std::string request_id;   // "x-log-requestid", when the service sent one
  std::string peer;         // where the request went ("http://host:port"); empty: not named
  int timed_out_after_s = 0;  // > 0: no answer because a time-out ended the request after this long

  // The error text callers see (see the file comment); contains `error_code`.
  std::string Text() const;
  Status ToStatus() const;
};

// One field index: the service's key settings.
struct IndexKey {
  std::vector<std::string> token;  // separators, one character each
  bool case_sensitive = false;
  std::string type;                // "text", "long", "double", "json"
  bool doc_value = false;          // statistics (needed for SQL on the field)
};

// The full-text part of an index.
struct IndexLine {
  std::vector<std::string> token;
  bool case_sensitive = false;
  bool chn = false;
  std::vector<std::string> include_keys;
  std::vector<std::string> exclude_keys;
};

struct Index {
  IndexLine line;
  std::vector<std::pair<std::string, IndexKey>> keys;  // field name -> key, sorted by name
};

// The JSON body of a create-index request (compact, keys in a fixed order).
std::string IndexToJson(const Index& index);

// Settings of the HTTP layer; the defaults suit the service.
struct ClientOptions {
  // TCP (and TLS) handshake with the endpoint, which may be a remote region.
  std::chrono::milliseconds connect_timeout{10'000};
  // A request fails when not one byte arrives for this long: a peer that
  // accepts and then says nothing. The service answers a query within seconds.
  std::chrono::milliseconds read_timeout{20'000};
  // The whole request, a backstop: a page of a large query result is several
  // megabytes and may come slowly but steadily.
  std::chrono::milliseconds request_timeout{120'000};
};

class LogProject;

// A logstore of a project. Cheap to copy; the project must outlive it.
class LogStore {
 public:
  LogStore(LogProject* project, std::string name) : project_(project), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  LogProject& project() const { return *project_; }

  // Creates (POST) the index of this logstore.
  Status CreateIndex(const Index& index) const;

  // One classic GetLogs call; the rows of the answer are appended to `out` and their number is
  // returned. After an error the content of `out` is unspecified.
  Result<std::size_t> GetLogs(std::string_view topic, int64_t from, int64_t to,
                              std::string_view query, int64_t line, int64_t offset, bool reverse,
                              Rows& out) const;

 private:
  LogProject* project_;
  std::string name_;
};

// The client's project handle: name, endpoint and key pair. Opening it sends nothing.
// The endpoint may carry "http://" or "https://" (default http). When its host is an IP
// literal or "localhost" the connection goes to the endpoint itself, otherwise to
// "<project>.<endpoint>"; the Host header is always "<project>.<endpoint host>".
class LogProject {
 public:
  LogProject(std::string name, std::string endpoint, std::string access_key_id,
             std::string access_key_secret, ClientOptions options = {});
  ~LogProject();
  LogProject(const LogProject&) = delete;
  LogProject& operator=(const LogProject&) = delete;

  const std::string& name() const { return name_; }
  const std::string& endpoint() const { return endpoint_; }
  // Where requests go ("http://127.0.0.1:8080", "https://p.cn-hangzhou.log.aliyuncs.com") and
  // the Host header they carry.
  const std::string& base_url() const { return base_url_; }
  const std::string& host_header() const { return host_header_; }

  // GET /logstores/NAME: the handle, or the service's error (e.g. 404 LogStoreNotExist,
  // 404 ProjectNotExist).
  Result<LogStore> GetLogStore(std::string_view name);

  // POST /logstores.
  Status CreateLogStore(std::string_view name, int ttl, int shard_count, bool auto_split,
                        int max_split_shard);

  // POST /logstores/NAME/shards/lb with a LogGroup body (`body`, LZ4-compressed when
  // `lz4_raw_size` > 0, which is then the uncompressed size). Success or the ServiceError.
  struct PutResult {
    bool ok = false;
    ServiceError error;
  };
  PutResult PutLogs(std::string_view logstore, std::string_view body, std::size_t lz4_raw_size);

  // Ends the PutLogs requests in progress (their answer is "Callback aborted") and fails later
  // ones at once: for a producer that has given up waiting at a stop, so that the stop does not
  // wait out a silent service's time-outs. Queries are not affected. Irreversible.
  void AbortUploads() { uploads_aborted_.store(true); }

  // Low level: one signed request. `params` are unencoded (key, value) pairs; `body` may be
  // empty. Returns the HTTP status and body, or the failure (non-2xx statuses are failures).
  struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
    std::string content_type;
    std::string_view body;
    std::size_t raw_size = 0;      // x-log-bodyrawsize; body.size() unless compressed
    std::string compress_type;     // "lz4" or empty
    const std::atomic<bool>* abort = nullptr;  // when set, ends the request (checked while it runs)
  };
  struct Response {
    int http_status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  };
  Result<Response> Send(const Request& request, ServiceError* error = nullptr);

 private:
  class Connection;
  std::unique_ptr<Connection> TakeConnection();
  void ReturnConnection(std::unique_ptr<Connection> c);

  const std::string name_;
  const std::string endpoint_;  // as configured
  const std::string access_key_id_;
  const std::string access_key_secret_;
  const ClientOptions options_;
  std::string base_url_;  // scheme://host[:port] to connect to
  std::string host_header_;

  base::Mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);
  std::atomic<bool> uploads_aborted_{false};
};

}  // namespace rampart::logstore
