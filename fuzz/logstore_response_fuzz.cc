// Answers of the log service to a classic GetLogs call, through the real
// client (signing, libcurl, status mapping, error-body and row decoding)
// against a loopback HTTP server in this process that answers each request
// with the fuzz input. Input: one byte picks the HTTP status, the bytes up to
// the first NUL are the x-log-requestid header (line ends removed), the rest
// is the body. Checks: a 2xx answer gives rows exactly when the body is a
// JSON array of objects, one row per object with its fields; any other
// status gives the mapped error and no rows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "logstore/client.h"
#include "logstore/rows.h"

namespace {

constexpr int kStatuses[] = {200, 200, 200, 200, 204, 400, 401, 403, 404, 500, 502, 503};

// One-connection-at-a-time HTTP/1.1 server with keep-alive; answers every
// request with the current answer.
class AnswerServer {
 public:
  AnswerServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(listen_fd_ >= 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(listen(listen_fd_, 8) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the fuzzing process
  }
  int port() const { return port_; }
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void Serve() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string in;
      char buf[4096];
      for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          in.erase(0, end + 4);  // GET: no body
          std::string answer;
          {
            std::lock_guard lock(mu_);
            answer = answer_;
          }
          if (!WriteAll(fd, answer)) break;
          continue;
        }
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    }
  }
  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(fd, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

AnswerServer& Server() {
  static AnswerServer* server = new AnswerServer();
  return *server;
}

rampart::logstore::LogProject& Project() {
  static auto* project = new rampart::logstore::LogProject(
      "fuzz-project", "127.0.0.1:" + std::to_string(Server().port()), "fuzz-id", "fuzz-secret",
      rampart::logstore::ClientOptions{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
  return *project;
}

// The number of objects when `body` is a JSON array of objects, else -1.
long ExpectedRows(std::string_view body, std::vector<size_t>& fields) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::array rows;
  if (parser.parse(padded).get_array().get(rows)) return -1;
  for (simdjson::dom::element row : rows) {
    simdjson::dom::object obj;
    if (row.get_object().get(obj)) return -1;
    fields.push_back(obj.size());
  }
  return static_cast<long>(fields.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rampart::fuzz::Cursor cur(rampart::fuzz::AsText(data, size));
  const int status = kStatuses[cur.Byte() % std::size(kStatuses)];
  std::string_view rest = cur.Rest();
  std::string request_id;
  if (size_t nul = rest.find('\0'); nul != std::string_view::npos) {
    for (char c : rest.substr(0, nul)) {
      if (c != '\r' && c != '\n') request_id += c;
    }
    rest.remove_prefix(nul + 1);
  }
  const std::string body(status == 204 ? std::string_view() : rest);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " Fuzz\r\n";
  if (!request_id.empty()) answer += "x-log-requestid: " + request_id + "\r\n";
  answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  answer += body;
  Server().SetAnswer(std::move(answer));

  rampart::logstore::LogStore store(&Project(), "logins");
  rampart::logstore::Rows rows;
  auto got = store.GetLogs("", 1700000000, 1700000900, "* | select 1", 100, 0, false, rows);
  if (status >= 200 && status < 300) {
    std::vector<size_t> fields;
    const long expected = ExpectedRows(body, fields);
    if (expected < 0) {
      FUZZ_CHECK(!got.has_value());
      FUZZ_CHECK(got.error().message().starts_with("bad response: "));
    } else {
      FUZZ_CHECK(got.has_value());
      FUZZ_CHECK(*got == static_cast<size_t>(expected));
      FUZZ_CHECK(rows.size() == static_cast<size_t>(expected));
      for (size_t i = 0; i < rows.size(); ++i) FUZZ_CHECK(rows[i].size() == fields[i]);
    }
  } else {
    FUZZ_CHECK(!got.has_value());
    const rampart::StatusCode code = got.error().code();
    if (status >= 500) FUZZ_CHECK(code == rampart::StatusCode::kUnavailable);
    if (status == 404) FUZZ_CHECK(code == rampart::StatusCode::kNotFound);
    if (status == 401) FUZZ_CHECK(code == rampart::StatusCode::kUnauthenticated);
    FUZZ_CHECK(rows.size() == 0);
  }
  return 0;
}
