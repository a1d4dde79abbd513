// The login pipeline's peers for end-to-end tests: librdkafka's mock cluster with the topic
// "logins" (two partitions) and the log-service emulator holding the login store, published
// as the daemon's configuration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "login/login_recorder.h"
#include "login/login_store.h"
#include "config/config.h"
#include "kafka/mock_cluster.h"
#include "logstore/testing/sls_emulator.h"

namespace rampart::testing {

// A login event as the lobby servers send it, of user `user` with device "dev-<user>".
inline std::string LoginEvent(int user, int event = 32, const std::string& time = "2020-11-28 15:29:54") {
  return "{\"userid\":" + std::to_string(user) + ",\"appid\":7,\"channelid\":3,\"version\":11," +
         "\"devicecode\":\"dev-" + std::to_string(user) + "\",\"actiontime\":\"" + time +
         "\",\"event\":" + std::to_string(event) +
         ",\"hallip\":\"10.0.0.8\",\"hallid\":12,\"hallport\":8080,\"ismingamelogin\":true}";
}

class LoginStackTest : public ::testing::Test {
 protected:
  // Starts both peers and publishes a configuration of the consumer group `group_id` with
  // `workers` workers, whose records carry the source `source`.
  void StartStack(const std::string& group_id, int64_t workers, const std::string& source = "10.0.0.8") {
    auto cluster = kafka::MockCluster::Create(1);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
    cluster_ = std::move(*cluster);
    ASSERT_TRUE(cluster_->CreateTopic("logins", 2).ok());
    ASSERT_TRUE(emu_.Start()) << emu_.start_error();
    emu_.CreateLogStore(login::kLoginRecordStore);

    config::Config conf;
    conf.kafka = {.brokers = {cluster_->bootstraps()}, .group_id = group_id, .topic = {"logins"}};
    conf.worker_count = workers;
    const logstore::Options sls = emu_.Config(source);
    conf.sls = {sls.name, sls.endpoint, sls.access_key_id, sls.access_key_secret, sls.source};
    config::Publish(conf);
  }

  // Writes `events` to "logins" and waits until they are delivered.
  void ProduceLogins(const std::vector<std::string>& events) {
    auto producer = kafka::TestProducer::Create(cluster_->bootstraps());
    ASSERT_TRUE(producer.has_value()) << producer.error().message();
    for (const auto& e : events) ASSERT_TRUE((*producer)->Produce("logins", e).ok());
    ASSERT_TRUE((*producer)->Flush(std::chrono::seconds(30)).ok());
  }

  // Pipeline options whose consumer group notices a departed member quickly.
  static login::LoginPipelineOptions QuickGroupOptions() {
    login::LoginPipelineOptions options;
    options.consumer.properties = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
    return options;
  }

  std::unique_ptr<kafka::MockCluster> cluster_;
  logstore::testing::SlsEmulator emu_;
};

}  // namespace rampart::testing
