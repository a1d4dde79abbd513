// The Nacos registry end to end against the Nacos emulator: what a server's
// registration looks like there, lookups, updates after a change, a failed
// first fetch, Stop, and where the naming client's lines go.
#include "rivet/registry/nacos/nacos_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nacos/testing/nacos_emulator.h"
#include "rivet/settings.h"
#include "testing/capturing_logger.h"

namespace rampart::rivet {
namespace {

using nacos::testing::NacosEmulator;
using nacos::testing::WaitFor;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

ServiceInfo Info(std::string name, std::string addr) {
  ServiceInfo info;
  info.key = name + "@" + addr;
  info.name = std::move(name);
  info.addr = std::move(addr);
  return info;
}

// A registry that polls watched services every 100 ms.
std::shared_ptr<Registry> FastRegistry(NacosEmulator& emu) {
  nacos::NamingClientConfig config;
  config.listen_interval_ms = 100;
  config.update_cache_when_empty = true;
  auto registry = NewRegistry(config, {{"127.0.0.1", emu.port(), "/nacos"}});
  if (!registry.has_value()) throw std::runtime_error(registry.error().message());
  return *registry;
}

// Talks to the emulator directly, so the registry under test has to find the instance by fetching
// or polling and its client sends no beats for it. The "DEFAULT_GROUP@@" prefix is the group the
// client uses when no group name is given.
void AddInstance(NacosEmulator& emu, const std::string& service, const std::string& port) {
  emu.Call("POST", "/nacos/v1/ns/instance",
           {{"serviceName", "DEFAULT_GROUP@@" + service}, {"ip", "127.0.0.1"}, {"port", port}});
}

void RemoveInstance(NacosEmulator& emu, const std::string& service, const std::string& port) {
  emu.Call("DELETE", "/nacos/v1/ns/instance",
           {{"serviceName", "DEFAULT_GROUP@@" + service}, {"ip", "127.0.0.1"}, {"port", port}});
}

TEST(NacosRegistryItest, CreationFailsWhenTheServerCannotBeReached) {
  uint16_t port;
  {
    NacosEmulator gone;
    port = gone.port();
  }  // Stopped: nothing listens there any more.
  auto registry = NewRegistryWithDefaultConfig("", "127.0.0.1", port);
  ASSERT_FALSE(registry.has_value());
  EXPECT_THAT(registry.error().message(),
              StartsWith("cannot reach nacos server 127.0.0.1:" + std::to_string(port) + ": "));
}

TEST(NacosRegistryItest, ServerRegistrationAsTheNamingServerSeesIt) {
  NacosEmulator emu;
  auto registry = NewRegistryWithDefaultConfig("ns-a", "127.0.0.1", emu.port());
  ASSERT_TRUE(registry.has_value()) << registry.error().message();
  // The metadata entry is there to show that it gets dropped: the emulator must list the instance
  // with empty metadata.
  ServiceInfo info{"", "Rampart", "127.0.0.1:9000", {{"not", "sent"}}};
  ASSERT_TRUE((*registry)->Register(info).ok());

  auto instances = emu.Instances();
  ASSERT_EQ(instances.size(), 1u);
  auto& inst = instances[0];
  EXPECT_EQ(inst.get<std::string>("namespaceId"), "ns-a");
  EXPECT_EQ(inst.get<std::string>("serviceName"), "DEFAULT_GROUP@@Rampart");
  EXPECT_EQ(inst.get<std::string>("clusterName"), "DEFAULT");
  EXPECT_EQ(inst.get<std::string>("ip"), "127.0.0.1");
  EXPECT_EQ(inst.get<int>("port"), 9000);
  EXPECT_EQ(inst.get<double>("weight"), 10.0);
  EXPECT_TRUE(inst.get<bool>("enabled"));
  EXPECT_TRUE(inst.get<bool>("healthy"));
  EXPECT_TRUE(inst.get<bool>("ephemeral"));
  EXPECT_TRUE(inst.get_child("metadata").empty());

  EXPECT_EQ((*registry)->Register({"", "Rampart", "127.0.0.1:x", {}}).message(),
            "invalid service addr[127.0.0.1:x]");
  EXPECT_EQ(emu.Requests("/v1/ns/instance").size(), 1u);  // Nothing sent for it.

  ASSERT_TRUE((*registry)->Deregister(info).ok());
  EXPECT_TRUE(emu.Instances().empty());
}

TEST(NacosRegistryItest, LookupsFollowChangesOfTheService) {
  NacosEmulator emu;
  auto registry = FastRegistry(emu);
  // This lookup caches the empty list and subscribes. From here on changes arrive through the 100
  // ms poll, which is why the later lookups sit inside WaitFor.
  EXPECT_THAT(registry->GetServices("S"), IsEmpty());
  AddInstance(emu, "S", "1");
  ASSERT_TRUE(WaitFor([&] { return registry->GetServices("S").size() == 1; }));
  ASSERT_TRUE(registry->Register({"", "S", "127.0.0.1:2", {}}).ok());
  ASSERT_TRUE(WaitFor([&] { return registry->GetServices("S").size() == 2; }));
  // ElementsAre compares in order, so the instance added first must also be listed first.
  EXPECT_THAT(registry->GetServices("S"),
              ElementsAre(Info("S", "127.0.0.1:1"), Info("S", "127.0.0.1:2")));

  RemoveInstance(emu, "S", "1");
  // This one has to leave through the registry, because that also ends its beats. A beat sent
  // after a plain HTTP removal could create the instance again.
  ASSERT_TRUE(registry->Deregister({"", "S", "127.0.0.1:2", {}}).ok());
  EXPECT_TRUE(WaitFor([&] { return registry->GetServices("S").empty(); }));
}

TEST(NacosRegistryItest, FailedFirstFetchGivesAnEmptyListAndIsAskedAgain) {
  NacosEmulator emu;
  AddInstance(emu, "S", "1");
  auto registry = FastRegistry(emu);
  // Set before the first lookup, so that the single failure hits the first fetch. The second
  // lookup needs no WaitFor: the failure is not cached, so that call fetches again itself.
  emu.Call("POST", "/emulator/fail", {{"route", "/v1/ns/instance/list"}, {"count", "1"}});
  EXPECT_THAT(registry->GetServices("S"), IsEmpty());
  EXPECT_THAT(registry->GetServices("S"), ElementsAre(Info("S", "127.0.0.1:1")));
}

TEST(NacosRegistryItest, StopEndsTheUpdates) {
  NacosEmulator emu;
  AddInstance(emu, "S", "1");
  auto registry = FastRegistry(emu);
  ASSERT_EQ(registry->GetServices("S").size(), 1u);
  registry->Stop();
  // A poll already under way when Stop ran may still reach the emulator, however late; no
  // other may start (at the 100 ms interval more than a dozen would come in the next 1.3 s).
  size_t polls = emu.Requests("/v1/ns/instance/list").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  AddInstance(emu, "S", "2");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LE(emu.Requests("/v1/ns/instance/list").size(), polls + 1);
  EXPECT_EQ(registry->GetServices("S").size(), 1u);  // The cache is left as it was.
}

// The naming client logs through the framework's logger as it is at each line: one set
// before the registry was made and one set afterwards both get the failed poll.
TEST(NacosRegistryItest, TheNamingClientLogsThroughTheFrameworkLogger) {
  for (bool set_before : {true, false}) {
    SCOPED_TRACE(set_before ? "logger set before the registry" : "logger set after the registry");
    NacosEmulator emu;
    AddInstance(emu, "S", "1");
    auto logger = std::make_shared<::rampart::testing::CapturingLogger>();
    if (set_before) SetLogger(logger);
    auto registry = FastRegistry(emu);
    if (!set_before) SetLogger(logger);
    ASSERT_EQ(registry->GetServices("S").size(), 1u);  // Watched from now on.
    emu.Call("POST", "/emulator/fail", {{"route", "/v1/ns/instance/list"}, {"status", "503"},
                                         {"count", "1000"}, {"body", "server is busy"}});
    const std::string line = logger->WaitFor(
        [](const std::string& l) { return l.starts_with("[ERROR] nacos poll of "); }, std::chrono::seconds(30));
    registry->Stop();
    registry.reset();
    SetLogger(nullptr);
    EXPECT_THAT(line, StartsWith("[ERROR] nacos poll of DEFAULT_GROUP@@S"));
    EXPECT_THAT(line, ::testing::EndsWith(": HTTP 503: server is busy"));
  }
}

}  // namespace
}  // namespace rampart::rivet
