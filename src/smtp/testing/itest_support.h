// Test support for the relay's integration tests: a local webhook receiver, and the shared
// log capture and peer runner under their short names.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/http_server.h"
#include "testing/log_capture.h"
#include "testing/shell.h"

namespace rampart::smtp::testing {

using admin::HttpRequest;
using admin::HttpResponse;
using admin::HttpServer;
using admin::RouteTable;

// An HTTP server on a free loopback port that records every request:
// "/hook" and "/hook2" answer 200 "hook-ok", "/fail" answers 500 "boom".
class WebhookReceiver {
 public:
  WebhookReceiver() {
    for (const char* path : {"/hook", "/hook2"}) {
      routes_.Handle(path, [this](const HttpRequest& req, HttpResponse& res) {
        Record(req);
        res.body = "hook-ok";
      });
    }
    routes_.Handle("/fail", [this](const HttpRequest& req, HttpResponse& res) {
      Record(req);
      res.status = 500;
      res.body = "boom";
    });
    Status st = server_.Listen("0");
    EXPECT_TRUE(st.ok()) << st.message();
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~WebhookReceiver() {
    server_.Close();
    thread_.join();
  }

  std::string Url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path_and_query;
  }

  std::vector<HttpRequest> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

  // Waits (up to 20 s) until `n` requests have arrived.
  bool WaitForPosts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return posts_.size() >= n; });
  }

 private:
  void Record(const HttpRequest& req) {
    std::lock_guard lock(mu_);
    posts_.push_back(req);
    cv_.notify_all();
  }

  RouteTable routes_;
  HttpServer server_{routes_};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> posts_;
};

using ::rampart::testing::LogCapture;
using ::rampart::testing::SourcePath;

// Runs `command` through the shell; returns its standard output and error.
inline std::string RunCommand(const std::string& command) {
  return ::rampart::testing::RunShell(command).output;
}

}  // namespace rampart::smtp::testing
