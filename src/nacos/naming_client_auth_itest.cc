// The HTTP naming client against a naming server with authentication (the
// emulator started with users): login, the token on every call, renewal, a
// refused login; and what the client says when a server fails or stalls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nacos/testing/nacos_emulator.h"
#include "nacos/naming_client.h"
#include "testing/capturing_logger.h"
#include "testing/silent_listener.h"

namespace rampart::nacos {
namespace {

using testing::NacosEmulator;
using testing::WaitFor;
using ::testing::HasSubstr;

RegisterInstanceParam Instance(uint64_t port) {
  RegisterInstanceParam p;
  p.ip = "127.0.0.1";
  p.port = port;
  p.service_name = "demo";
  return p;
}

NamingClientConfig Credentials(std::string password) {
  NamingClientConfig config;
  config.username = "rampart";
  config.password = std::move(password);
  return config;
}

int Logins(NacosEmulator& emu) {
  return NacosEmulator::Json(emu.Call("GET", "/emulator/logins")).get<int>("logins");
}

// Naming requests the server answered 403.
int Refused(NacosEmulator& emu) {
  return NacosEmulator::Json(emu.Call("GET", "/emulator/logins")).get<int>("refused");
}

// Beats that carried a token.
size_t BeatsWithToken(NacosEmulator& emu) {
  size_t n = 0;
  for (auto& r : emu.Requests("/v1/ns/instance/beat")) n += r.count("params") && r.get_child("params").count("accessToken");
  return n;
}

bool HealthyInstance(NacosEmulator& emu) {
  auto all = emu.Instances();
  return all.size() == 1 && all[0].get<bool>("healthy");
}

class NamingClientAuthTest : public ::testing::Test {
 protected:
  NamingClientAuthTest() : logger_(std::make_shared<::rampart::testing::CapturingLogger>()) {}

  // A client of `emu` that logs into this test's capture.
  Result<std::unique_ptr<NamingClient>> Connect(NacosEmulator& emu, NamingClientConfig config) {
    config.logger = logger_;
    return NewNamingClient(config, {{"127.0.0.1", emu.port(), "/nacos"}});
  }

  std::string Log() const {
    std::string all;
    for (const std::string& line : logger_->Lines()) all += line + "\n";
    return all;
  }

  std::shared_ptr<::rampart::testing::CapturingLogger> logger_;
};

TEST_F(NamingClientAuthTest, RegistersAndBeatsWithTheTokenOfOneLogin) {
  NacosEmulator emu({"--user", "rampart:s3cret", "--time-scale", "5"});
  auto client = Connect(emu, Credentials("s3cret"));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE((*client)->RegisterInstance(Instance(9000)).value());
  ASSERT_TRUE(WaitFor([&] { return BeatsWithToken(emu) >= 3; }));
  EXPECT_TRUE(HealthyInstance(emu));
  EXPECT_EQ(Logins(emu), 1);  // the probe, the registration and the beats share one token
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("s3cret")));
}

// Without credentials the same server refuses the probe: the 403 shows the server's text.
TEST_F(NamingClientAuthTest, AnonymousClientSeesTheServersRefusal) {
  NacosEmulator emu({"--user", "rampart:s3cret"});
  auto client = Connect(emu, {});
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().message(),
              HasSubstr("cannot reach nacos server 127.0.0.1:" + std::to_string(emu.port()) +
                        ": HTTP 403: user not found!"));
}

TEST_F(NamingClientAuthTest, AWrongPasswordFailsTheCreationWithTheServersReason) {
  NacosEmulator emu({"--user", "rampart:s3cret"});
  auto client = Connect(emu, Credentials("wrong-password"));
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(),
            "nacos login at 127.0.0.1:" + std::to_string(emu.port()) + " failed: HTTP 403: unknown user!");
  EXPECT_THAT(client.error().message(), ::testing::Not(HasSubstr("wrong-password")));
}

// A token the server expires early is refused with 403 "token expired!": the client logs in
// again and the beat goes through, so the instance never turns unhealthy.
TEST_F(NamingClientAuthTest, ATokenExpiredMidRunIsRenewedWithoutTheInstanceDroppingOut) {
  NacosEmulator emu({"--user", "rampart:s3cret", "--time-scale", "5"});
  auto client = Connect(emu, Credentials("s3cret"));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE((*client)->RegisterInstance(Instance(9000)).value());
  ASSERT_TRUE(WaitFor([&] { return BeatsWithToken(emu) >= 1; }));
  emu.Call("POST", "/emulator/expire-tokens");
  const size_t beats = BeatsWithToken(emu);
  ASSERT_TRUE(WaitFor([&] { return Logins(emu) >= 2 && BeatsWithToken(emu) >= beats + 3; }));
  EXPECT_TRUE(HealthyInstance(emu));
  EXPECT_GE(Refused(emu), 1);  // the expired token was refused once...
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("beat for")));  // ...and no beat failed on the way
}

// A short tokenTtl: the client logs in again before the token runs out (at 9 of its 10 s, a
// margin no loaded machine eats up), never waiting for a 403.
TEST_F(NamingClientAuthTest, TheTokenIsRenewedBeforeItsLifetimeEnds) {
  NacosEmulator emu({"--user", "rampart:s3cret", "--time-scale", "5", "--token-ttl", "10"});
  auto client = Connect(emu, Credentials("s3cret"));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE((*client)->RegisterInstance(Instance(9000)).value());
  ASSERT_TRUE(WaitFor([&] { return Logins(emu) >= 2; }));
  EXPECT_TRUE(HealthyInstance(emu));
  EXPECT_EQ(Refused(emu), 0);
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("beat for")));
}

// Beats that keep failing: the first failure is logged, then at most one line per interval
// with the count of failures since the last one, and one line when beats succeed again.
TEST_F(NamingClientAuthTest, RepeatedBeatFailuresAreLoggedAtMostOncePerInterval) {
  struct Case {
    uint64_t interval_ms;
    std::vector<std::string> still_fails;  // the lines after the first, without the cause
  } cases[] = {
      {60000, {}},
      {1, std::vector<std::string>(5, "still fails (1 more failures since the last line)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    logger_->Clear();
    NacosEmulator emu;
    NamingClientConfig config;
    config.beat_interval_ms = 200;
    config.failure_log_interval_ms = c.interval_ms;
    auto client = Connect(emu, config);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    emu.Call("POST", "/emulator/fail", {{"route", "/v1/ns/instance/beat"}, {"status", "503"}, {"count", "6"},
                                         {"body", "server is busy"}});
    ASSERT_TRUE((*client)->RegisterInstance(Instance(9000)).value());
    const std::string key = "DEFAULT_GROUP@@demo#DEFAULT#127.0.0.1#9000";
    const std::string recovered = logger_->WaitFor(
        [](const std::string& l) { return l.find("succeeds again") != std::string::npos; }, std::chrono::seconds(60));
    EXPECT_EQ(recovered, "[INFO] nacos beat for " + key + " succeeds again after 6 failures");
    const std::string cause = "nacos request PUT /v1/ns/instance/beat failed: 127.0.0.1:" +
                              std::to_string(emu.port()) + ": HTTP 503: server is busy";
    std::vector<std::string> failures;
    for (const std::string& l : logger_->Lines()) {
      if (l.starts_with("[ERROR] nacos beat for ")) failures.push_back(l);
    }
    ASSERT_EQ(failures.size(), 1 + c.still_fails.size()) << Log();
    EXPECT_EQ(failures[0], "[ERROR] nacos beat for " + key + " failed: " + cause);
    for (size_t i = 0; i < c.still_fails.size(); ++i) {
      EXPECT_EQ(failures[i + 1], "[ERROR] nacos beat for " + key + " " + c.still_fails[i] + ": " + cause);
    }
  }
}

// A listener that never answers: the error names the server and the time waited.
TEST(NacosHttpTest, AStalledServerTimesOutNamingItsAddress) {
  rampart::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const uint64_t port = silent.port();
  NacosHttp http({{"127.0.0.1", port, "/nacos"}}, nullptr);
  Result<std::string> answer = http.Call("GET", "/v1/ns/instance/list", {}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message(), "nacos request GET /v1/ns/instance/list failed: 127.0.0.1:" +
                                          std::to_string(port) + ": timed out after 1 s");
}

}  // namespace
}  // namespace rampart::nacos
