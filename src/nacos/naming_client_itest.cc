// The HTTP naming client against the Nacos emulator: creation, every
// registration field, beats on an accelerated clock, registering again after
// the server forgets, selection and change polling.
#include "nacos/naming_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "nacos/testing/nacos_emulator.h"
#include "testing/silent_listener.h"

namespace rampart::nacos {
namespace {

using testing::NacosEmulator;
using testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback port nothing listens on (bound, read back, released).
uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<NamingClient> Connect(NacosEmulator& emu, NamingClientConfig config = {}) {
  auto client = NewNamingClient(config, {{"127.0.0.1", emu.port(), "/nacos"}});
  if (!client.has_value()) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

RegisterInstanceParam Instance(std::string service, uint64_t port) {
  RegisterInstanceParam p;
  p.ip = "127.0.0.1";
  p.port = port;
  p.service_name = std::move(service);
  return p;
}

DeregisterInstanceParam Withdrawal(const RegisterInstanceParam& r) {
  DeregisterInstanceParam d;
  d.ip = r.ip;
  d.port = r.port;
  d.cluster = r.cluster_name;
  d.service_name = r.service_name;
  d.group_name = r.group_name;
  return d;
}

size_t BeatsFor(NacosEmulator& emu, const std::string& port) {
  size_t n = 0;
  for (auto& r : emu.Requests("/v1/ns/instance/beat")) n += r.get<std::string>("params.port") == port;
  return n;
}

TEST(NamingClientCreateTest, FailsWithAClearTextWhenNoServerAnswers) {
  auto none = NewNamingClient({}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no nacos server configured");

  auto zero = NewNamingClient({}, {{"127.0.0.1", 0, "/nacos"}});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "invalid nacos server address 127.0.0.1:0");

  uint16_t port = UnusedPort();
  NamingClientConfig config;
  config.timeout_ms = 2000;
  auto down = NewNamingClient(config, {{"127.0.0.1", port, "/nacos"}});
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().message(),
              StartsWith("cannot reach nacos server 127.0.0.1:" + std::to_string(port) + ": "));
}

TEST(NamingClientTest, RegistrationCarriesEveryFieldAndDeregistrationEndsIt) {
  NacosEmulator emu;
  NamingClientConfig config;
  config.namespace_id = "ns-1";
  auto client = Connect(emu, config);
  RegisterInstanceParam p = Instance("demo", 9000);
  p.weight = 2.5;
  p.cluster_name = "c1";
  p.group_name = "G1";
  p.metadata = {{"zone", "a b"}, {"k&=", "v\""}};
  ASSERT_EQ(client->RegisterInstance(p).value(), true);

  auto instances = emu.Instances();
  ASSERT_EQ(instances.size(), 1u);
  auto& inst = instances[0];
  EXPECT_EQ(inst.get<std::string>("namespaceId"), "ns-1");
  EXPECT_EQ(inst.get<std::string>("serviceName"), "G1@@demo");
  EXPECT_EQ(inst.get<std::string>("clusterName"), "c1");
  EXPECT_EQ(inst.get<std::string>("ip"), "127.0.0.1");
  EXPECT_EQ(inst.get<int>("port"), 9000);
  EXPECT_EQ(inst.get<double>("weight"), 2.5);
  EXPECT_TRUE(inst.get<bool>("enabled"));
  EXPECT_TRUE(inst.get<bool>("healthy"));
  EXPECT_TRUE(inst.get<bool>("ephemeral"));
  EXPECT_EQ(inst.get<std::string>("metadata.zone"), "a b");
  EXPECT_EQ(inst.get_child("metadata").find("k&=")->second.data(), "v\"");

  ASSERT_TRUE(WaitFor([&] { return BeatsFor(emu, "9000") >= 1; }));  // Beats start at once.
  ASSERT_EQ(client->DeregisterInstance(Withdrawal(p)).value(), true);
  EXPECT_TRUE(emu.Instances().empty());
  size_t beats = BeatsFor(emu, "9000");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(BeatsFor(emu, "9000"), beats);  // No beat after deregistration.
}

TEST(NamingClientTest, ServerRefusalIsReportedWithItsText) {
  NacosEmulator emu;
  auto client = Connect(emu);
  RegisterInstanceParam p = Instance("demo", 9000);
  p.ip = "";
  auto refused = client->RegisterInstance(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("HTTP 400: Param 'ip' is required."));
}

// Clock x3: beats asked for every 1.7 s, unhealthy after 5 s, removed after 10 s.
TEST(NamingClientTest, BeatsAtTheServerIntervalKeepTheInstancePastExpiry) {
  NacosEmulator emu({"--time-scale", "3"});
  auto client = Connect(emu);
  ASSERT_TRUE(client->RegisterInstance(Instance("demo", 9000)).value());
  std::this_thread::sleep_for(std::chrono::seconds(12));
  auto instances = emu.Instances();
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_TRUE(instances[0].get<bool>("healthy"));
  // At the default 5 s period there would be three beats by now.
  EXPECT_GE(BeatsFor(emu, "9000"), 5u);

  client.reset();  // Beats stop; the server expires the instance.
  EXPECT_TRUE(WaitFor([&] {
    auto now = emu.Instances();
    return now.size() == 1 && !now[0].get<bool>("healthy");
  }));
  EXPECT_TRUE(WaitFor([&] { return emu.Instances().empty(); }));
}

TEST(NamingClientTest, InstanceComesBackAfterTheServerForgetsIt) {
  struct Case {
    std::vector<std::string> flags;
    size_t registrations;  // POSTs expected once it is back
  } cases[] = {
      {{"--time-scale", "5"}, 1},                        // a full beat re-creates it
      {{"--time-scale", "5", "--no-beat-recreate"}, 2},  // 20404: the client registers again
  };
  for (const Case& c : cases) {
    NacosEmulator emu(c.flags);
    auto client = Connect(emu);
    RegisterInstanceParam p = Instance("demo", 9000);
    p.weight = 10;
    p.metadata = {{"v", "1"}};
    ASSERT_TRUE(client->RegisterInstance(p).value());
    emu.Call("POST", "/emulator/forget");
    ASSERT_TRUE(WaitFor([&] { return emu.Instances().size() == 1; })) << c.flags.back();
    auto inst = emu.Instances()[0];
    EXPECT_EQ(inst.get<double>("weight"), 10.0);
    EXPECT_EQ(inst.get<std::string>("metadata.v"), "1");
    EXPECT_EQ(emu.Requests("/v1/ns/instance").size(), c.registrations) << c.flags.back();
  }
}

TEST(NamingClientTest, SelectReturnsHealthyEnabledInstancesOnly) {
  for (const char* shape : {"1", "2"}) {
    NacosEmulator emu({"--time-scale", "5", "--shape", shape});
    auto client = Connect(emu);
    SelectInstancesParam select;
    select.service_name = "demo";
    auto empty = client->SelectInstances(select);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "instance list is empty!");

    ASSERT_TRUE(client->RegisterInstance(Instance("demo", 1)).value());
    // Registered behind the client's back: never beaten, so soon unhealthy;
    // and one of weight 0, which takes no traffic.
    emu.Call("POST", "/nacos/v1/ns/instance",
             {{"serviceName", "DEFAULT_GROUP@@demo"}, {"ip", "127.0.0.1"}, {"port", "2"}});
    emu.Call("POST", "/nacos/v1/ns/instance",
             {{"serviceName", "DEFAULT_GROUP@@demo"}, {"ip", "127.0.0.1"}, {"port", "3"},
              {"weight", "0"}});
    std::vector<NamingInstance> healthy;
    ASSERT_TRUE(WaitFor([&] {
      auto now = client->SelectInstances(select);
      healthy = now.has_value() ? *now : std::vector<NamingInstance>{};
      return healthy.size() == 1;
    })) << shape;
    EXPECT_EQ(healthy[0].port, 1u);
    EXPECT_TRUE(healthy[0].valid && healthy[0].enabled);
    EXPECT_EQ(healthy[0].service_name, "demo");
    select.healthy_only = false;
    EXPECT_EQ(client->SelectInstances(select).value().size(), 2u) << shape;
  }
}

class Updates {
 public:
  SubscribeCallback Callback() {
    return [this](const std::vector<NamingInstance>& list, const Status&) {
      std::lock_guard lock(mu_);
      lists_.push_back(list);
    };
  }
  std::vector<std::vector<NamingInstance>> lists() {
    std::lock_guard lock(mu_);
    return lists_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<NamingInstance>> lists_;
};

TEST(NamingClientTest, SubscriptionReportsTheListAndEveryChange) {
  for (bool update_when_empty : {true, false}) {
    NacosEmulator emu;
    NamingClientConfig config;
    config.listen_interval_ms = 100;
    config.update_cache_when_empty = update_when_empty;
    auto client = Connect(emu, config);
    Updates updates;
    auto id = client->Subscribe({"demo", {""}, "", updates.Callback()});
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(WaitFor([&] { return updates.lists().size() == 1; }));
    EXPECT_TRUE(updates.lists()[0].empty());  // The current list, even when empty.

    RegisterInstanceParam p = Instance("demo", 9000);
    ASSERT_TRUE(client->RegisterInstance(p).value());
    ASSERT_TRUE(WaitFor([&] { return updates.lists().size() == 2; }));
    ASSERT_EQ(updates.lists()[1].size(), 1u);
    EXPECT_EQ(updates.lists()[1][0].port, 9000u);

    ASSERT_TRUE(client->DeregisterInstance(Withdrawal(p)).value());
    if (update_when_empty) {
      ASSERT_TRUE(WaitFor([&] { return updates.lists().size() == 3; }));
      EXPECT_TRUE(updates.lists()[2].empty());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(updates.lists().size(), 2u);  // The empty answer is ignored.
    }

    ASSERT_TRUE(client->Unsubscribe(*id).ok());
    EXPECT_EQ(client->Unsubscribe(*id).message(), "subscription not found");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t polls = emu.Requests("/v1/ns/instance/list").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(emu.Requests("/v1/ns/instance/list").size(), polls);  // Polling stopped.
  }
}

TEST(NamingClientTest, DestructionAbortsARequestInFlight) {
  NacosEmulator emu;
  rampart::testing::SilentListener hole;
  NamingClientConfig config;
  config.timeout_ms = 120000;
  auto made = NewNamingClient(
      config, {{"127.0.0.1", emu.port(), "/nacos"}, {"127.0.0.1", hole.port(), "/nacos"}});
  ASSERT_TRUE(made.has_value()) << made.error().message();  // The probe asks the emulator.
  std::unique_ptr<NamingClient> client = std::move(*made);
  SelectInstancesParam select;
  select.service_name = "demo";
  (void)client->SelectInstances(select);  // Servers rotate: this one went to the emulator,
  Updates updates;                        // so the first poll goes to the blackhole.
  ASSERT_TRUE(client->Subscribe({"demo", {}, "", updates.Callback()}).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // Let the poll hang.
  ASSERT_EQ(emu.Requests("/v1/ns/instance/list").size(), 1u);  // Only the selection got there.
  auto start = std::chrono::steady_clock::now();
  client.reset();
  // Far below the 120 s the request could otherwise take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(updates.lists().empty());
}

}  // namespace
}  // namespace rampart::nacos
