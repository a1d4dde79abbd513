// The health port as the service starts it: serving /test from the default
// route table, and the panic when the port is taken.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

#include "service/health_check.h"
#include "smtp/testing/itest_support.h"
#include "testing/ports.h"

namespace rampart::service {
namespace {

using smtp::testing::RunCommand;

TEST(HealthCheckTest, TakenPortEndsTheProcessWithThePanicLine) {
  // "fast": the child must inherit the listener that takes the port.
  GTEST_FLAG_SET(death_test_style, "fast");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v6(), 0});
  std::string port = std::to_string(taken.local_endpoint().port());
  EXPECT_EXIT(
      {
        admin::HealthServer server(admin::RouteTable::Default());
        StartHealthServer(server, "", port);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "failed to start health check service at prot " + port);
}

TEST(HealthCheckTest, ServesTestAndReadyUntilStopped) {
  static admin::Readiness readiness;
  readiness.Add("probe", [] { return admin::CheckResult::Ready(); });
  AddHealthRoutesAndMetrics(readiness);
  const std::string port = std::to_string(rampart::testing::UnusedPort());
  admin::HealthServer server(admin::RouteTable::Default());
  StartHealthServer(server, "", port);
  const std::string base = "curl -s --max-time 5 http://127.0.0.1:" + port;
  EXPECT_EQ(RunCommand(base + "/test"), "ok");
  EXPECT_EQ(RunCommand(base + "/ready"), "{\"ready\":true}\n");
  server.Stop();
  EXPECT_EQ(RunCommand(base + "/test -o /dev/null -w '%{http_code}'"), "000");
}

}  // namespace
}  // namespace rampart::service
