// The Nacos registry over a fake naming client: what reaches the client,
// the error texts, the lookup cache, subscriptions and their withdrawal.
#include "rivet/registry/nacos/nacos_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "rivet/registry/nacos/nacos_errors.h"
#include "rivet/settings.h"
#include "testing/capturing_logger.h"

namespace rampart::rivet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FakeNamingClient : public nacos::NamingClient {
 public:
  Result<bool> RegisterInstance(const nacos::RegisterInstanceParam& param) override {
    std::lock_guard lock(mu);
    registered.push_back(param);
    return register_answer;
  }
  Result<bool> DeregisterInstance(const nacos::DeregisterInstanceParam& param) override {
    std::lock_guard lock(mu);
    deregistered.push_back(param);
    return deregister_answer;
  }
  Result<std::vector<nacos::NamingInstance>> SelectInstances(const nacos::SelectInstancesParam& param) override {
    {
      std::lock_guard lock(mu);
      selects.push_back(param);
    }
    return select(param);
  }
  Result<nacos::SubscriptionId> Subscribe(const nacos::SubscribeParam& param) override {
    std::lock_guard lock(mu);
    subscriptions.push_back(param);
    if (!subscribe_error.ok()) return subscribe_error;
    return static_cast<nacos::SubscriptionId>(subscriptions.size());
  }
  Status Unsubscribe(nacos::SubscriptionId id) override {
    std::lock_guard lock(mu);
    unsubscribed.push_back(id);
    if (failing_unsubscribes.count(id)) return Status::Unavailable("cannot withdraw");
    return Status::Ok();
  }
  size_t SelectCount() {
    std::lock_guard lock(mu);
    return selects.size();
  }

  std::mutex mu;
  Result<bool> register_answer = true;
  Result<bool> deregister_answer = true;
  std::function<Result<std::vector<nacos::NamingInstance>>(const nacos::SelectInstancesParam&)> select =
      [](const nacos::SelectInstancesParam&) { return Status::NotFound(nacos::kInstanceListEmpty); };
  Status subscribe_error;
  std::set<nacos::SubscriptionId> failing_unsubscribes;
  std::vector<nacos::RegisterInstanceParam> registered;
  std::vector<nacos::DeregisterInstanceParam> deregistered;
  std::vector<nacos::SelectInstancesParam> selects;
  std::vector<nacos::SubscribeParam> subscriptions;
  std::vector<nacos::SubscriptionId> unsubscribed;
};

nacos::NamingInstance Instance(std::string ip, uint64_t port, bool valid = true, bool enabled = true) {
  nacos::NamingInstance inst;
  inst.ip = std::move(ip);
  inst.port = port;
  inst.valid = valid;
  inst.healthy = valid;
  inst.enabled = enabled;
  inst.weight = 1;
  return inst;
}

ServiceInfo Info(std::string name, std::string addr) {
  ServiceInfo info;
  info.key = name + "@" + addr;
  info.name = std::move(name);
  info.addr = std::move(addr);
  return info;
}

class NacosRegistryTest : public ::testing::Test {
 protected:
  NacosRegistryTest() : logger_(std::make_shared<::rampart::testing::CapturingLogger>()) {
    auto fake = std::make_unique<FakeNamingClient>();
    // Borrowed: registry_ owns the fake, so fake_ may be used only as long as registry_ lives. The
    // pointer is taken before the move, which leaves the local one null.
    fake_ = fake.get();
    registry_ = std::make_unique<NacosRegistry>(std::move(fake));
    SetLogger(logger_);
  }
  // The body runs before the members are destroyed, so this test's logger is out of use before
  // logger_ is released and does not carry over into the next test.
  ~NacosRegistryTest() override { SetLogger(nullptr); }

  std::shared_ptr<::rampart::testing::CapturingLogger> logger_;
  FakeNamingClient* fake_;
  std::unique_ptr<NacosRegistry> registry_;
};

TEST(ParseAddrTest, SplitsHostAndPort) {
  struct Case {
    std::string addr, ip;
    uint64_t port;
  } cases[] = {
      {"10.0.0.5:9000", "10.0.0.5", 9000}, {":9000", "", 9000},  {"10.0.0.5", "", 0},
      {"10.0.0.5:0", "10.0.0.5", 0},       {"10.0.0.5:x", "10.0.0.5", 0},
      {"a:b:c", "", 0},                    {"", "", 0},          {"h:-1", "h", 0},
      {"h:99999999999999999999999", "h", 0}, {"h:", "h", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAddr(c.addr), std::make_pair(c.ip, c.port)) << c.addr;
  }
}

TEST_F(NacosRegistryTest, RegisterHandsOverTheInstanceFields) {
  ServiceInfo info{"", "Rampart", "10.0.0.5:9000", {{"k", "v"}}};
  ASSERT_TRUE(registry_->Register(info).ok());
  ASSERT_EQ(fake_->registered.size(), 1u);
  const nacos::RegisterInstanceParam& p = fake_->registered[0];
  EXPECT_EQ(p.ip, "10.0.0.5");
  EXPECT_EQ(p.port, 9000u);
  EXPECT_EQ(p.service_name, "Rampart");
  EXPECT_EQ(p.weight, 10.0);
  EXPECT_TRUE(p.enable);
  EXPECT_TRUE(p.healthy);
  EXPECT_TRUE(p.ephemeral);
  EXPECT_EQ(p.cluster_name, "");
  EXPECT_EQ(p.group_name, "");
  EXPECT_EQ(p.tenant, "");
  EXPECT_THAT(p.metadata, IsEmpty());  // Meta is not sent.

  ASSERT_TRUE(registry_->Deregister(info).ok());
  ASSERT_EQ(fake_->deregistered.size(), 1u);
  const nacos::DeregisterInstanceParam& d = fake_->deregistered[0];
  EXPECT_EQ(d.ip, "10.0.0.5");
  EXPECT_EQ(d.port, 9000u);
  EXPECT_EQ(d.service_name, "Rampart");
  EXPECT_EQ(d.cluster, "");
  EXPECT_EQ(d.group_name, "");
  EXPECT_EQ(d.tenant, "");
  EXPECT_TRUE(d.ephemeral);
}

// The port alone decides whether an address is accepted: ":9000" parses to {"", 9000} and passes.
// Rejecting the empty host is left to the server.
TEST_F(NacosRegistryTest, AddressWithoutHostIsHandedOverAsItIs) {
  ASSERT_TRUE(registry_->Register({"", "S", ":9000", {}}).ok());
  EXPECT_EQ(fake_->registered.at(0).ip, "");
  EXPECT_EQ(fake_->registered.at(0).port, 9000u);
}

TEST_F(NacosRegistryTest, InvalidAddressesNeverReachTheClient) {
  // All five parse to port 0, whether the port is missing, zero, not a number or there is the
  // wrong number of colons. The message quotes the address unchanged, so the empty one gives
  // "invalid service addr[]".
  for (std::string addr : {"10.0.0.5", "10.0.0.5:0", "10.0.0.5:x", "a:b:c", ""}) {
    Status reg = registry_->Register({"", "S", addr, {}});
    Status dereg = registry_->Deregister({"", "S", addr, {}});
    EXPECT_EQ(reg.message(), "invalid service addr[" + addr + "]");
    EXPECT_EQ(dereg.message(), "invalid service addr[" + addr + "]");
  }
  EXPECT_THAT(fake_->registered, IsEmpty());
  EXPECT_THAT(fake_->deregistered, IsEmpty());
}

TEST_F(NacosRegistryTest, ClientAnswersBecomeTheResult) {
  ServiceInfo info{"", "S", "10.0.0.5:9000", {}};
  // The client can say no in two ways. A plain false carries no reason, so the registry supplies
  // its own text; an error already has one and is passed on as it is.
  fake_->register_answer = false;
  fake_->deregister_answer = false;
  EXPECT_EQ(registry_->Register(info).message(), "failed to register service");
  EXPECT_EQ(registry_->Deregister(info).message(), "failed to deregister service");
  Status refused = Status::Unavailable("HTTP 400: Param 'ip' is required.");
  fake_->register_answer = refused;
  fake_->deregister_answer = refused;
  EXPECT_EQ(registry_->Register(info), refused);  // Unchanged.
  EXPECT_EQ(registry_->Deregister(info), refused);
}

TEST_F(NacosRegistryTest, ServiceWithoutInstancesIsCachedEmptyAndSubscribed) {
  EXPECT_THAT(registry_->GetServices("S"), IsEmpty());
  EXPECT_THAT(registry_->GetServices("S"), IsEmpty());
  EXPECT_EQ(fake_->SelectCount(), 1u);
  ASSERT_EQ(fake_->subscriptions.size(), 1u);
  EXPECT_EQ(fake_->subscriptions[0].service_name, "S");
  EXPECT_THAT(fake_->subscriptions[0].clusters, ElementsAre(""));
  EXPECT_EQ(fake_->subscriptions[0].group_name, "");
  const nacos::SelectInstancesParam& s = fake_->selects.at(0);
  EXPECT_EQ(s.service_name, "S");
  EXPECT_THAT(s.clusters, ElementsAre(""));
  EXPECT_TRUE(s.healthy_only);
  EXPECT_THAT(logger_->Lines(), IsEmpty());
}

TEST_F(NacosRegistryTest, OnlyValidEnabledInstancesAreListedInOrder) {
  fake_->select = [](const nacos::SelectInstancesParam&) {
    return std::vector<nacos::NamingInstance>{Instance("10.0.0.9", 1), Instance("10.0.0.7", 8000),
                                       Instance("10.0.0.8", 2, /*valid=*/false),
                                       Instance("10.0.0.6", 3, true, /*enabled=*/false),
                                       Instance("10.0.0.1", 4)};
  };
  EXPECT_THAT(registry_->GetServices("S"),
              ElementsAre(Info("S", "10.0.0.9:1"), Info("S", "10.0.0.7:8000"),
                          Info("S", "10.0.0.1:4")));
}

TEST_F(NacosRegistryTest, ConcurrentFirstCallersShareOneSelection) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  fake_->select = [&](const nacos::SelectInstancesParam&) -> Result<std::vector<nacos::NamingInstance>> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return std::vector<nacos::NamingInstance>{Instance("10.0.0.7", 8000)};
  };
  constexpr int kCallers = 16;
  std::vector<std::vector<ServiceInfo>> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { results[i] = registry_->GetServices("S"); });
  }
  ASSERT_TRUE([&] {  // Wait for the fetch to start, then let it finish.
    for (int i = 0; i < 1000 && fake_->SelectCount() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fake_->SelectCount() == 1;
  }());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // Let the others queue up.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake_->SelectCount(), 1u);
  for (const auto& r : results) EXPECT_THAT(r, ElementsAre(Info("S", "10.0.0.7:8000")));
  EXPECT_EQ(fake_->subscriptions.size(), 1u);
}

TEST_F(NacosRegistryTest, FailedFirstFetchReleasesWaitersAndIsAskedAgain) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool fail = true;
  fake_->select = [&](const nacos::SelectInstancesParam&) -> Result<std::vector<nacos::NamingInstance>> {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    if (fail) return Status::Unavailable("nacos down");
    return std::vector<nacos::NamingInstance>{Instance("10.0.0.7", 8000)};
  };
  std::vector<ServiceInfo> first{Info("x", "y")}, waiter{Info("x", "y")};
  std::thread a([&] { first = registry_->GetServices("S"); });
  while (fake_->SelectCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread b([&] { waiter = registry_->GetServices("S"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  EXPECT_THAT(first, IsEmpty());
  EXPECT_THAT(waiter, IsEmpty());
  EXPECT_THAT(fake_->subscriptions, IsEmpty());
  // The waiter normally shares the failed fetch; on a slow machine it may
  // have made (and failed) its own.
  ASSERT_FALSE(logger_->Lines().empty());
  for (const std::string& line : logger_->Lines()) {
    EXPECT_EQ(line, "[ERROR] failed to select instances: nacos down");
  }

  fail = false;
  EXPECT_THAT(registry_->GetServices("S"), ElementsAre(Info("S", "10.0.0.7:8000")));
  EXPECT_GE(fake_->SelectCount(), 2u);
}

TEST_F(NacosRegistryTest, UpdateCallbackReplacesTheCachedList) {
  fake_->select = [](const nacos::SelectInstancesParam&) {
    return std::vector<nacos::NamingInstance>{Instance("10.0.0.7", 8000)};
  };
  ASSERT_EQ(registry_->GetServices("S").size(), 1u);
  ASSERT_EQ(fake_->subscriptions.size(), 1u);
  const nacos::SubscribeCallback& update = fake_->subscriptions[0].callback;

  update({}, Status::Ok());
  EXPECT_THAT(registry_->GetServices("S"), IsEmpty());
  update({Instance("10.0.0.1", 1), Instance("10.0.0.2", 2), Instance("10.0.0.3", 3, false)},
         Status::Unavailable("the error is not looked at"));
  EXPECT_THAT(registry_->GetServices("S"),
              ElementsAre(Info("S", "10.0.0.1:1"), Info("S", "10.0.0.2:2")));
  EXPECT_EQ(fake_->SelectCount(), 1u);
}

TEST_F(NacosRegistryTest, FailedSubscriptionStillCachesTheList) {
  fake_->select = [](const nacos::SelectInstancesParam&) {
    return std::vector<nacos::NamingInstance>{Instance("10.0.0.7", 8000)};
  };
  fake_->subscribe_error = Status::FailedPrecondition("naming client is closed");
  EXPECT_EQ(registry_->GetServices("S").size(), 1u);
  EXPECT_EQ(registry_->GetServices("S").size(), 1u);
  EXPECT_EQ(fake_->SelectCount(), 1u);
  EXPECT_THAT(logger_->Lines(),
              ElementsAre("[ERROR] failed to subscribe serivce[S]: naming client is closed"));
  registry_->Stop();  // The failed subscription is still withdrawn (and fails).
  EXPECT_EQ(fake_->unsubscribed.size(), 1u);
}

TEST_F(NacosRegistryTest, StopWithdrawsEverySubscriptionDespiteFailures) {
  EXPECT_THAT(registry_->GetServices("A"), IsEmpty());
  EXPECT_THAT(registry_->GetServices("B"), IsEmpty());
  // Ids follow the order of the lookups, so 1 belongs to A and 2 to B. The first one has to fail:
  // if Stop gave up at a failure, 2 would be missing from the list below.
  fake_->failing_unsubscribes = {1};
  registry_->Stop();
  EXPECT_THAT(fake_->unsubscribed, ElementsAre(1u, 2u));
  EXPECT_THAT(logger_->Lines(),
              ElementsAre("[ERROR] failed to unsubscribe serivce[A]: cannot withdraw"));
}

}  // namespace
}  // namespace rampart::rivet
