// The log-service watch against the emulator: what it finds at start and while the producer
// is idle, and how it follows the fix, with short periods.
#include "login/logstore_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "logstore/project.h"
#include "logstore/testing/sls_emulator.h"
#include "testing/log_capture.h"
#include "testing/wait_for.h"

namespace rampart::login {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr char kStore[] = "login_for_defense";

class LogStoreWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(emu_.Start()) << emu_.start_error(); }

  std::unique_ptr<logstore::Project> Open() {
    logstore::ProjectOptions o;
    o.producer.linger = 20ms;
    o.producer.base_retry_backoff = 20ms;
    o.producer.max_retry_backoff = 100ms;
    return std::make_unique<logstore::Project>(emu_.Config(), o);
  }

  static LogStoreWatchOptions Quick() { return {.idle = 300ms, .retry = 100ms, .tick = 20ms}; }

  // GetLogStore requests the emulator has answered: the watch's probes.
  long Probes() {
    const std::string stats = emu_.Stats();
    const std::size_t at = stats.find("\"GetLogStore\": ");
    return at == std::string::npos ? 0 : std::stol(stats.substr(at + 15));
  }

  std::string Base() const { return "http://" + emu_.endpoint(); }
  std::string Missing() const {
    return "the logstore login_for_defense does not exist in project test-project of the log service at " + Base() +
           ": create it with \"rampartctl provision <config file>\"";
  }

  static bool WaitReason(const LogStoreWatch& watch, const std::function<bool(const admin::CheckResult&)>& want) {
    return rampart::testing::WaitFor([&] { return want(watch.Check()); }, 30s);
  }

  logstore::testing::SlsEmulator emu_;
  rampart::testing::LogCapture log_;
};

TEST_F(LogStoreWatchTest, MissingAtStartIsNamedAndClearsOnceCreated) {
  auto project = Open();
  LogStoreWatch watch(*project, kStore, Quick());
  // Known before the constructor returns: the start check.
  const admin::CheckResult at_start = watch.Check();
  EXPECT_FALSE(at_start.ready);
  EXPECT_EQ(at_start.reason.rfind(Missing() + " (LogStoreNotExist: ", 0), 0u) << at_start.reason;
  EXPECT_THAT(log_.Text(), HasSubstr("\tERROR\t"));
  EXPECT_THAT(log_.Text(), HasSubstr(Missing()));

  emu_.CreateLogStore(kStore);
  ASSERT_TRUE(WaitReason(watch, [](const admin::CheckResult& r) { return r.ready; }));
  EXPECT_THAT(log_.Text(), HasSubstr("the log service accepts the logstore login_for_defense again"));
}

TEST_F(LogStoreWatchTest, IdleProbeFindsWhatChangedAndSendsShowFirst) {
  emu_.CreateLogStore(kStore);
  auto project = Open();
  LogStoreWatch watch(*project, kStore, Quick());
  EXPECT_TRUE(watch.Check().ready) << watch.Check().reason;

  // A wrong key while nothing is sent: found by the idle probe, logged once.
  emu_.SetKeys("someoneElse:notOurSecret");
  const std::string refused = "the log service refuses the access key (log service at " + Base() + ")";
  ASSERT_TRUE(WaitReason(watch, [&](const admin::CheckResult& r) { return r.reason.rfind(refused, 0) == 0; }))
      << watch.Check().reason;
  const long probes = Probes();
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return Probes() >= probes + 3; }, 30s));  // more that fail
  const std::string text = log_.Text();
  EXPECT_EQ(text.find(refused), text.rfind(refused)) << text;  // one line, not one per probe

  // Fixed: the next probe passes.
  emu_.SetKeys(std::string(logstore::testing::kTestKeyId) + ":" + logstore::testing::kTestKeySecret);
  ASSERT_TRUE(WaitReason(watch, [](const admin::CheckResult& r) { return r.ready; })) << watch.Check().reason;

  // While records fail, the producer's failure is the reason, named the same way.
  emu_.DeleteLogStore(kStore);
  ASSERT_TRUE(project->Insert(kStore, "t", {{"devicecode", "d1"}}).ok());
  ASSERT_TRUE(WaitReason(watch, [&](const admin::CheckResult& r) { return r.reason == Missing(); }))
      << watch.Check().reason;
  emu_.CreateLogStore(kStore);
  ASSERT_TRUE(WaitReason(watch, [](const admin::CheckResult& r) { return r.ready; })) << watch.Check().reason;
  EXPECT_TRUE(rampart::testing::WaitFor([&] { return emu_.Count(kStore) == 1; }, 30s));
  watch.Stop();
  project->CloseProducer();
}

}  // namespace
}  // namespace rampart::login
