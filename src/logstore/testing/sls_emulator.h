// Test helper: runs tools/sls-emulator as a child process on a kernel-chosen loopback port and
// steers it through its control calls. Header-only; for tests (it reads RAMPART_SOURCE_DIR).
//
//   logstore::testing::SlsEmulator emu;                  // project "test-project"
//   ASSERT_TRUE(emu.Start()) << emu.start_error();
//   emu.CreateLogStore("login_for_defense");
//   auto project = logstore::NewProject(emu.Config());   // endpoint 127.0.0.1:<port>
//   emu.AddFault(R"({"op":"PutLogs","status":503,"count":2})");
//   EXPECT_EQ(emu.Count("login_for_defense"), 10);
//
// Fault rules (JSON): "op" (PutLogs, GetLogs, GetLogStore, CreateLogStore, CreateIndex or "*"),
// "status" (0: no failure), "count" (requests it applies to, default 1), "skip" (matching
// requests let through first), "error_code", "message", "delay_ms", "raw_body" (a non-JSON
// error body), "progress" ("Incomplete": a GetLogs answer marked partial). The destructor stops
// the emulator. Not thread-safe.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <vector>

#include "logstore/project.h"
#include "testing/child_process.h"
#include "testing/shell.h"

namespace rampart::logstore::testing {

inline constexpr char kTestKeyId[] = "testAccessKeyId";
inline constexpr char kTestKeySecret[] = "testAccessKeySecret";

class SlsEmulator {
 public:
  explicit SlsEmulator(std::string project = "test-project", std::vector<std::string> extra_args = {})
      : project_(std::move(project)), extra_args_(std::move(extra_args)) {}
  ~SlsEmulator() { Stop(); }
  SlsEmulator(const SlsEmulator&) = delete;
  SlsEmulator& operator=(const SlsEmulator&) = delete;

  // Starts the emulator and waits (up to 120 s: Python starts slowly on a loaded machine)
  // for its port line.
  bool Start() {
    std::string script = ::rampart::testing::SourcePath("tools/sls-emulator/sls_emulator.py");
    std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0", "--project", project_,
                                     "--keys", std::string(kTestKeyId) + ":" + kTestKeySecret};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    if (!child_.Start(std::move(args))) return Fail("fork failed");
    const std::string line = child_.ReadFirstLine(std::chrono::seconds(120));
    if (line.empty()) return Fail("emulator printed no port (is python3-protobuf/lz4 installed?)");
    port_ = std::stoi(line);
    return true;
  }

  void Stop() { child_.Stop(); }

  const std::string& start_error() const { return start_error_; }
  int port() const { return port_; }
  const std::string& project() const { return project_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // A configuration record for this emulator's project with the test keys.
  logstore::Options Config(std::string source = "10.0.0.8") const {
    logstore::Options c;
    c.name = project_;
    c.endpoint = endpoint();
    c.access_key_id = kTestKeyId;
    c.access_key_secret = kTestKeySecret;
    c.source = std::move(source);
    return c;
  }

  void CreateLogStore(const std::string& name) {
    Call("POST", "/_emulator/logstores", "{\"project\":\"" + project_ + "\",\"name\":\"" + name + "\"}");
  }
  void DeleteLogStore(const std::string& name) {
    Call("DELETE", "/_emulator/logstores?project=" + project_ + "&name=" + name, "");
  }
  // Replaces the accepted keys ("id:secret,...").
  void SetKeys(const std::string& keys) { Call("POST", "/_emulator/keys", "{\"keys\":\"" + keys + "\"}"); }
  void AddFault(const std::string& rule_json) { Call("POST", "/_emulator/faults", rule_json); }
  void ClearFaults() { Call("DELETE", "/_emulator/faults", ""); }
  void Reset() { Call("POST", "/_emulator/reset", ""); }
  // Records stored in `logstore` (of any topic).
  long Count(const std::string& logstore) {
    std::string body = Call("GET", "/_emulator/count?project=" + project_ + "&logstore=" + logstore, "");
    auto pos = body.find(':');
    return pos == std::string::npos ? -1 : std::stol(body.substr(pos + 1));
  }
  // JSON texts of the request log, the counters and the logstores (with their index).
  std::string Requests() { return Call("GET", "/_emulator/requests", ""); }
  std::string Stats() { return Call("GET", "/_emulator/stats", ""); }
  std::string LogStores() { return Call("GET", "/_emulator/logstores?project=" + project_, ""); }

  // One control call; returns the answer body (empty on a transport failure).
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    CURL* curl = curl_easy_init();
    std::string url = "http://" + endpoint() + path;
    std::string out;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return out;
  }

 private:
  bool Fail(std::string why) {
    start_error_ = std::move(why);
    Stop();
    return false;
  }

  std::string project_;
  std::vector<std::string> extra_args_;
  ::rampart::testing::ChildProcess child_;
  int port_ = 0;
  std::string start_error_;
};

}  // namespace rampart::logstore::testing
