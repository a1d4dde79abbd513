#include "logstore/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/json_escape.h"
#include "net/percent_encode.h"
#include "logstore/sign.h"

namespace rampart::logstore {

namespace {

constexpr char kApiVersion[] = "0.6.0";

// curl_global_init must come before other libcurl use and is not thread-safe in every libcurl
// build, so projects constructed at the same time share one guarded call.
void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsIpLiteralOrLocalhost(std::string_view host) {
  if (host == "localhost" || (!host.empty() && host.front() == '[')) return true;
  // inet_pton needs a terminated string, which a view does not promise. It accepts dotted IPv4
  // only; bracketed IPv6 was recognized by its first character above.
  std::string h(host);
  in_addr a4{};
  return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Fills `error` from a non-2xx answer: the JSON error body when there is one.
void ParseErrorBody(int status, std::string_view body, ServiceError& error) {
  error.http_status = status;
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::element doc;
  // simdjson's get returns an error code, so a zero result means success here and in the field
  // reads below.
  if (!parser.parse(padded).get(doc)) {
    std::string_view code, message;
    if (!doc["errorCode"].get(code)) error.error_code = std::string(code);
    if (!doc["errorMessage"].get(message)) error.message = std::string(message);
    // Without an errorCode the body does not count as a service error, and the message is replaced
    // by its first 200 bytes, even if an errorMessage was found. An HTML page from a proxy thus
    // still leaves a readable hint.
    if (!error.error_code.empty()) return;
  }
  error.message = fmt::format("bad response: {}", body.substr(0, 200));
}

// libcurl's progress callback: a non-zero answer ends the transfer.
int AbortWhenSet(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

}  // namespace

std::string ServiceError::Text() const {
  if (http_status == 0) {
    if (peer.empty()) return fmt::format("request failed: {}", message);
    if (timed_out_after_s > 0) {
      return fmt::format("request to the log service at {} timed out after {} s: {}", peer, timed_out_after_s,
                         message);
    }
    return fmt::format("request to the log service at {} failed: {}", peer, message);
  }
  std::string text = error_code.empty() ? message : fmt::format("{}: {}", error_code, message);
  std::string where = peer.empty() ? "" : ", log service at " + peer;
  if (request_id.empty()) return fmt::format("{} (HTTP {}{})", text, http_status, where);
  return fmt::format("{} (HTTP {}, request {}{})", text, http_status, request_id, where);
}

Status ServiceError::ToStatus() const {
  std::string text = Text();
  if (http_status == 0 || http_status >= 500) return Status::Unavailable(std::move(text));
  if (http_status == 404) return Status::NotFound(std::move(text));
  if (http_status == 401) return Status::Unauthenticated(std::move(text));
  if (http_status == 403) return Status::ResourceExhausted(std::move(text));
  return Status::InvalidArgument(std::move(text));
}

// Builds the text by hand to keep the field order fixed. With one token "," and no keys the result
// is {"line":{"token":[","],"caseSensitive":false,"chn":false}}: empty include, exclude and key
// lists are left out rather than written as empty values. Names and tokens go through
// AppendJsonString for quoting.
std::string IndexToJson(const Index& index) {
  auto tokens = [](std::string& out, const std::vector<std::string>& token) {
    out.append("[");
    for (std::size_t i = 0; i < token.size(); ++i) {
      if (i > 0) out.append(",");
      AppendJsonString(out, token[i]);
    }
    out.append("]");
  };
  auto bool_text = [](bool b) { return b ? "true" : "false"; };
  std::string out = "{\"line\":{\"token\":";
  tokens(out, index.line.token);
  out.append(",\"caseSensitive\":").append(bool_text(index.line.case_sensitive));
  out.append(",\"chn\":").append(bool_text(index.line.chn));
  if (!index.line.include_keys.empty()) {
    out.append(",\"include_keys\":");
    tokens(out, index.line.include_keys);
  }
  if (!index.line.exclude_keys.empty()) {
    out.append(",\"exclude_keys\":");
    tokens(out, index.line.exclude_keys);
  }
  out.append("}");
  if (!index.keys.empty()) {
    out.append(",\"keys\":{");
    for (std::size_t i = 0; i < index.keys.size(); ++i) {
      const auto& [name, key] = index.keys[i];
      if (i > 0) out.append(",");
      AppendJsonString(out, name);
      out.append(":{\"token\":");
      tokens(out, key.token);
      out.append(",\"caseSensitive\":").append(bool_text(key.case_sensitive));
      out.append(",\"type\":");
      AppendJsonString(out, key.type);
      out.append(",\"doc_value\":").append(bool_text(key.doc_value));
      // IndexKey has no chn setting, so a constant is written for each key.
      out.append(",\"chn\":false}");
    }
    out.append("}");
  }
  out.append("}");
  return out;
}

// One reusable libcurl handle (keeps its connection alive between requests).
class LogProject::Connection {
 public:
  Connection() : curl_(curl_easy_init()) {}
  ~Connection() { curl_easy_cleanup(curl_); }
  CURL* get() { return curl_; }

 private:
  CURL* curl_;
};

LogProject::LogProject(std::string name, std::string endpoint, std::string access_key_id,
                       std::string access_key_secret, ClientOptions options)
    : name_(std::move(name)),
      endpoint_(std::move(endpoint)),
      access_key_id_(std::move(access_key_id)),
      access_key_secret_(std::move(access_key_secret)),
      options_(options) {
  GlobalInitOnce();
  std::string_view ep = endpoint_;
  std::string scheme = "http";
  if (ep.starts_with("https://")) {
    scheme = "https";
    ep.remove_prefix(8);
  } else if (ep.starts_with("http://")) {
    ep.remove_prefix(7);
  }
  while (!ep.empty() && ep.back() == '/') ep.remove_suffix(1);
  std::string_view host = ep;
  // An IPv6 literal contains colons itself, so its end is the closing bracket; otherwise the first
  // colon starts the port.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  host_header_ = fmt::format("{}.{}", name_, ep);
  base_url_ = IsIpLiteralOrLocalhost(host) ? fmt::format("{}://{}", scheme, ep)
                                           : fmt::format("{}://{}", scheme, host_header_);
}

LogProject::~LogProject() = default;

std::unique_ptr<LogProject::Connection> LogProject::TakeConnection() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::make_unique<Connection>();
}

void LogProject::ReturnConnection(std::unique_ptr<Connection> c) {
  base::MutexLock lock(mu_);
  if (idle_.size() < 64) idle_.push_back(std::move(c));
}

namespace {

std::size_t WriteBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl aborts the transfer if a callback reports fewer bytes than it was given.
  return size * n;
}

std::size_t WriteHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string_view line(data, size * n);
  // Called once per header line. The status line "HTTP/1.1 200 OK" and the closing blank line have
  // no colon and are skipped; "X-Log-RequestId: AB" is stored as "x-log-requestid" and "AB".
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    static_cast<internal::Pairs*>(user)->emplace_back(Lower(line.substr(0, colon)),
                                                      std::string(value));
  }
  return size * n;
}

}  // namespace

Result<LogProject::Response> LogProject::Send(const Request& request, ServiceError* error_out) {
  internal::Pairs headers;
  std::string date = internal::HttpDate(std::time(nullptr));
  std::string md5;
  std::string content_type;
  if (!request.body.empty() || !request.content_type.empty()) {
    content_type = request.content_type;
    md5 = internal::Md5HexUpper(request.body);
    headers.emplace_back("Content-Type", content_type);
    headers.emplace_back("Content-MD5", md5);
  }
  headers.emplace_back("Date", date);
  headers.emplace_back("x-log-apiversion", kApiVersion);
  headers.emplace_back("x-log-signaturemethod", "hmac-sha1");
  headers.emplace_back("x-log-bodyrawsize",
                       std::to_string(request.compress_type.empty() ? request.body.size()
                                                                    : request.raw_size));
  if (!request.compress_type.empty()) headers.emplace_back("x-log-compresstype", request.compress_type);
  std::string to_sign = internal::StringToSign(request.method, md5, content_type, date, headers,
                                               request.path, request.params);
  headers.emplace_back("Authorization", fmt::format("LOG {}:{}", access_key_id_,
                                                    internal::Sign(access_key_secret_, to_sign)));
  headers.emplace_back("Host", host_header_);
  headers.emplace_back("Expect", "");

  std::string url = base_url_ + request.path;
  for (std::size_t i = 0; i < request.params.size(); ++i) {
    url.append(i == 0 ? "?" : "&");
    url.append(net::PercentEncode(request.params[i].first));
    url.append("=");
    url.append(net::PercentEncode(request.params[i].second));
  }

  auto conn = TakeConnection();
  CURL* curl = conn->get();
  curl_easy_reset(curl);
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
  }
  Response response;
  internal::Pairs response_headers;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
  // Below one byte per second for the read time-out (whole seconds, at least one).
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (options_.read_timeout.count() + 999) / 1000)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response_headers);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  if (request.abort != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenSet);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.abort);
  }
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t took_us = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &took_us);
  curl_slist_free_all(list);
  ReturnConnection(std::move(conn));

  ServiceError error;
  error.peer = base_url_;
  if (rc != CURLE_OK) {
    error.message = curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      error.timed_out_after_s = static_cast<int>(std::max<curl_off_t>(1, took_us / 1'000'000));
    }
  } else if (status < 200 || status >= 300) {
    ParseErrorBody(static_cast<int>(status), response.body, error);
    for (const auto& [name, value] : response_headers) {
      if (name == "x-log-requestid") error.request_id = value;
    }
  } else {
    response.http_status = static_cast<int>(status);
    response.headers = std::move(response_headers);
    return response;
  }
  Status s = error.ToStatus();
  if (error_out != nullptr) *error_out = std::move(error);
  return s;
}

Result<LogStore> LogProject::GetLogStore(std::string_view name) {
  Request req{.method = "GET", .path = fmt::format("/logstores/{}", name)};
  // The answer's content is ignored; a 2xx status is enough to show that the logstore exists.
  ASSIGN_OR_RETURN(Response r, Send(req));
  (void)r;
  return LogStore(this, std::string(name));
}

Status LogProject::CreateLogStore(std::string_view name, int ttl, int shard_count, bool auto_split,
                                  int max_split_shard) {
  // The local body must outlive Send because the request only views it. In the format string
  // below, the last two braces stand for one literal brace that closes the object.
  std::string body = "{\"logstoreName\":";
  AppendJsonString(body, name);
  body.append(fmt::format(",\"ttl\":{},\"shardCount\":{},\"autoSplit\":{},\"maxSplitShard\":{}}}",
                          ttl, shard_count, auto_split ? "true" : "false", max_split_shard));
  Request req{.method = "POST", .path = "/logstores", .content_type = "application/json", .body = body};
  ASSIGN_OR_RETURN(Response r, Send(req));
  (void)r;
  return Status::Ok();
}

LogProject::PutResult LogProject::PutLogs(std::string_view logstore, std::string_view body,
                                          std::size_t lz4_raw_size) {
  Request req{.method = "POST",
              .path = fmt::format("/logstores/{}/shards/lb", logstore),
              .content_type = "application/x-protobuf",
              .body = body,
              .raw_size = lz4_raw_size > 0 ? lz4_raw_size : body.size(),
              .compress_type = lz4_raw_size > 0 ? "lz4" : "",
              .abort = &uploads_aborted_};
  PutResult result;
  auto r = Send(req, &result.error);
  result.ok = r.has_value();
  return result;
}

Status LogStore::CreateIndex(const Index& index) const {
  std::string body = IndexToJson(index);
  LogProject::Request req{.method = "POST",
                          .path = fmt::format("/logstores/{}/index", name_),
                          .content_type = "application/json",
                          .body = body};
  ASSIGN_OR_RETURN(LogProject::Response r, project_->Send(req));
  (void)r;
  return Status::Ok();
}

Result<std::size_t> LogStore::GetLogs(std::string_view topic, int64_t from, int64_t to,
                                      std::string_view query, int64_t line, int64_t offset,
                                      bool reverse, Rows& out) const {
  LogProject::Request req{.method = "GET", .path = fmt::format("/logstores/{}", name_)};
  req.params = {{"type", "log"},
                {"from", std::to_string(from)},
                {"to", std::to_string(to)},
                {"topic", std::string(topic)},
                {"query", std::string(query)},
                {"line", std::to_string(line)},
                {"offset", std::to_string(offset)},
                {"reverse", reverse ? "true" : "false"},
                {"powerSql", "false"}};
  ASSIGN_OR_RETURN(LogProject::Response r, project_->Send(req));
  // One parser per thread keeps its buffers between calls. Elements and string views point into it
  // and end with the next parse on the same thread.
  static thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(r.body);
  simdjson::dom::array rows;
  auto bad = [&](std::string_view why) {
    return Status::Unavailable(fmt::format("bad response: {}", why));
  };
  if (parser.parse(padded).get_array().get(rows)) return bad("rows are not a JSON array");
  std::size_t count = 0;
  for (simdjson::dom::element row : rows) {
    simdjson::dom::object obj;
    if (row.get_object().get(obj)) {
      // Drops the row in progress; rows finished earlier in this answer stay in out.
      out.DropOpenRow();
      return bad("a row is not a JSON object");
    }
    for (auto field : obj) {
      std::string_view value;
      if (field.value.get_string().get(value)) {
        // Values that are not strings are stored as compact JSON text, so the number 42 becomes
        // "42" and a nested object keeps its structure.
        out.AddField(field.key, simdjson::minify(field.value));
      } else {
        out.AddField(field.key, value);
      }
    }
    out.EndRow();
    ++count;
  }
  return count;
}

}  // namespace rampart::logstore
