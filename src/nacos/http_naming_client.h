// The naming client over the naming server's v1 HTTP open API: one beat
// thread for the registered ephemeral instances, one poll thread for the
// watched services. Made by NewNamingClient (naming_client.h).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "nacos/nacos_http.h"
#include "nacos/naming_client.h"

namespace rampart::nacos {

class HttpNamingClient final : public NamingClient {
 public:
  HttpNamingClient(const NamingClientConfig& config, std::vector<NamingServerConfig> servers);
  // Stops and joins both threads; requests in flight are aborted.
  ~HttpNamingClient() override;

  // Probes the servers, then starts the threads. Call once, before use.
  Status Start();

  Result<bool> RegisterInstance(const RegisterInstanceParam& param) override;
  Result<bool> DeregisterInstance(const DeregisterInstanceParam& param) override;
  Result<std::vector<NamingInstance>> SelectInstances(const SelectInstancesParam& param) override;
  Result<SubscriptionId> Subscribe(const SubscribeParam& param) override;
  // A callback already taken up by the poll thread may still run once.
  Status Unsubscribe(SubscriptionId id) override;

 private:
  using Clock = std::chrono::steady_clock;

  struct BeatTask {
    RegisterInstanceParam param;
    std::string grouped;  // GROUP@@service
    std::string cluster;
    uint64_t generation = 0;  // Changes on every registration of the same key.
    Clock::time_point due;
    std::chrono::milliseconds interval{0};
    bool failing = false;  // The last beat failed.
    uint64_t failures = 0;  // Beats failed in a row.
    uint64_t unlogged = 0;  // Of those, failures since the last line about them.
    Clock::time_point last_logged;
  };
  struct Watch {
    std::string grouped;
    std::string clusters;  // Comma-separated, as sent.
    Clock::time_point due;
    std::optional<std::vector<NamingInstance>> last;
    bool failing = false;
  };
  struct Subscription {
    std::string watch_key;
    SubscribeCallback callback;
    bool primed = false;  // Has been given a list.
  };

  QueryParams Common(const std::string& grouped) const;
  Status SendRegister(const RegisterInstanceParam& param, const std::string& grouped,
                      const std::string& cluster);
  void BeatLoop();
  void Beat(const std::string& key, BeatTask& task);
  void PollLoop();
  void Poll(const std::string& key, const std::string& grouped, const std::string& clusters);

  const NamingClientConfig config_;
  const std::shared_ptr<logging::Logger> logger_;  // config_.logger, or the console one
  std::atomic<bool> closed_{false};
  const NacosHttp http_;

  base::Mutex mu_;
  base::CondVar beat_cv_;  // beats_ changed or closing.
  base::CondVar poll_cv_;  // watches_ changed or closing.
  base::CondVar idle_cv_;  // a beat finished.
  std::map<std::string, BeatTask> beats_ GUARDED_BY(mu_);  // by instance key
  std::string beating_ GUARDED_BY(mu_);  // key of the beat in flight
  uint64_t next_generation_ GUARDED_BY(mu_) = 1;
  std::map<std::string, Watch> watches_ GUARDED_BY(mu_);  // by grouped name + clusters
  std::map<SubscriptionId, Subscription> subscriptions_ GUARDED_BY(mu_);
  SubscriptionId next_subscription_ GUARDED_BY(mu_) = 1;

  // Last: they call into everything above, so they stop first.
  std::thread beat_thread_;
  std::thread poll_thread_;
};

}  // namespace rampart::nacos
