// The health port's routes over real HTTP (curl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "admin/health.h"
#include "metrics/metrics.h"
#include "smtp/testing/itest_support.h"

namespace rampart::admin {
namespace {

using ::testing::HasSubstr;
using smtp::testing::RunCommand;

// Gives each test its own server and route table on a port the system picks. A test sets path_ and
// then calls Curl. routes_ is declared before server_, which refers to it, so it is destroyed
// after it.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddHealthRoutes(routes_);
    Status st = server_.Listen("0");
    ASSERT_TRUE(st.ok()) << st.message();
    // Serve blocks until Close, so it needs its own thread. Listen has already returned, so the
    // port is known before the first request.
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  void TearDown() override {
    // Close makes Serve return; joining first would wait forever.
    server_.Close();
    thread_.join();
  }

  // "<status> <content type> [<body>]" as curl sees it.
  std::string Curl(const std::string& args) {
    // The shell's process id names the body file, so parallel runs don't share one. curl prints
    // the status and type, cat adds the body and echo the closing bracket, which is why expected
    // strings end in "]\n".
    return RunCommand("curl -sS --max-time 20 -o /tmp/rampart_health_body_$$ -w '%{http_code} "
                      "%{content_type} [' " + args + " 'http://127.0.0.1:" +
                      std::to_string(server_.port()) + path_ +
                      "' && cat /tmp/rampart_health_body_$$; echo ']'; rm -f "
                      "/tmp/rampart_health_body_$$");
  }

  RouteTable routes_;
  HttpServer server_{routes_};
  std::thread thread_;
  std::string path_;
};

TEST_F(HealthTest, TestAnswersOkForEveryMethodAndIgnoresTheQuery) {
  // Paths match exactly once the query is cut off: "/test?probe=1&x" finds "/test", while "/test/"
  // and "/testing" get 404.
  struct Case {
    std::string path, args, want;
  } cases[] = {
      {"/test", "", "200 text/plain; charset=utf-8 [ok]\n"},
      {"/test", "-X POST -d x=1", "200 text/plain; charset=utf-8 [ok]\n"},
      {"/test", "-X PUT -d x", "200 text/plain; charset=utf-8 [ok]\n"},
      {"/test", "-X DELETE", "200 text/plain; charset=utf-8 [ok]\n"},
      {"/test", "-I", "200 text/plain; charset=utf-8 [" },  // headers only, checked below
      {"/test?probe=1&x", "", "200 text/plain; charset=utf-8 [ok]\n"},
      {"/test/", "", "404 text/plain; charset=utf-8 [404 page not found\n]\n"},
      {"/testing", "", "404 text/plain; charset=utf-8 [404 page not found\n]\n"},
      {"/tes", "", "404 text/plain; charset=utf-8 [404 page not found\n]\n"},
      {"/", "", "404 text/plain; charset=utf-8 [404 page not found\n]\n"},
  };
  for (const auto& c : cases) {
    path_ = c.path;
    std::string got = Curl(c.args);
    // With -I curl saves the headers as its output, so they appear between the brackets.
    // Content-Length is still 2, the size of "ok".
    if (c.args == "-I") {
      EXPECT_THAT(got, HasSubstr("200 text/plain; charset=utf-8 [HTTP/1.1 200 OK")) << got;
      EXPECT_THAT(got, HasSubstr("Content-Length: 2")) << got;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.args << " " << c.path;
  }
}

TEST_F(HealthTest, HeadHasNoBody) {
  path_ = "/test";
  // --head reads headers only; a body on the wire would break the next request
  // of the same connection, so ask twice on one connection.
  std::string out = RunCommand("curl -sS --max-time 20 --head http://127.0.0.1:" +
                               std::to_string(server_.port()) + "/test --next -s http://127.0.0.1:" +
                               std::to_string(server_.port()) + "/test");
  EXPECT_THAT(out, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_TRUE(out.size() >= 2 && out.substr(out.size() - 2) == "ok") << out;
  // The first "ok" must be the last two bytes, the body of the plain GET after --next; an earlier
  // one would have come from the HEAD answer.
  EXPECT_EQ(out.find("ok"), out.size() - 2) << out;
}

TEST_F(HealthTest, MetricsPageRendersTheDefaultRegistry) {
  // Uses the same registry the route renders, so the 3 added here is the value expected on the
  // page.
  metrics::Metrics::Default().GetCounter("rampart_test_probe_total", "A probe.", {{"k", "v"}}).Inc(3);
  path_ = "/metrics";
  std::string out = Curl("");
  EXPECT_THAT(out, HasSubstr("200 text/plain; version=0.0.4; charset=utf-8 ["));
  EXPECT_THAT(out, HasSubstr("# TYPE rampart_test_probe_total counter\n"
                             "rampart_test_probe_total{k=\"v\"} 3\n"));
}

TEST_F(HealthTest, ReadyNamesWhatIsNotReady) {
  Readiness readiness;
  std::atomic<bool> redis_up{false};  // read on the server's threads
  readiness.Add("rpc", [] { return CheckResult::Ready(); });
  readiness.Add("redis", [&] { return redis_up ? CheckResult::Ready() : CheckResult::NotReady("PING: \"refused\""); });
  // The server is already running; the table is locked and searched per request, so a late route
  // is found.
  AddReadyRoute(routes_, readiness);
  path_ = "/ready";
  // Only the failing check is listed, and the quotes in its reason arrive escaped.
  EXPECT_EQ(Curl(""), "503 application/json [{\"ready\":false,\"not_ready\":{\"redis\":\"PING: \\\"refused\\\"\"}}\n]\n");
  redis_up = true;
  EXPECT_EQ(Curl(""), "200 application/json [{\"ready\":true}\n]\n");
}

}  // namespace
}  // namespace rampart::admin
