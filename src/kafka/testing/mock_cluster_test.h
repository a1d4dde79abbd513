// A test fixture over librdkafka's mock cluster: a one-broker cluster per test, the
// library's log lines captured, topics created and filled on demand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kafka/consumer.h"
#include "kafka/logger.h"
#include "kafka/mock_cluster.h"
#include "testing/capturing_logger.h"

namespace rampart::kafka::testing {

// Generous: the mock holds a first group join for 3 s, and CI machines are slow.
inline constexpr std::chrono::seconds kWait{60};

// Short session and heartbeat, so that a group member's departure is seen quickly.
inline ConsumerOptions TestOptions() {
  ConsumerOptions o;
  o.properties = {{"session.timeout.ms", "6000"}, {"heartbeat.interval.ms", "500"}};
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

class MockClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = MockCluster::Create(1);
    ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
    cluster_ = std::move(*cluster);
    log_ = std::make_shared<rampart::testing::CapturingLogger>();
    SetLogger(log_);
  }
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  // Creates `topic` with `partitions` partitions; the options of a group "g-<topic>" on it.
  Options MakeConfig(const std::string& topic, int partitions) {
    EXPECT_TRUE(cluster_->CreateTopic(topic, partitions).ok());
    return Options{.brokers = {cluster_->bootstraps()}, .group_id = "g-" + topic, .topic = {topic}};
  }

  // Writes `values` to partition 0 of `topic` and waits until they are delivered.
  void ProduceAll(const std::string& topic, const std::vector<std::string>& values) {
    auto producer = TestProducer::Create(cluster_->bootstraps());
    ASSERT_TRUE(producer.has_value()) << producer.error().message();
    for (const auto& v : values) ASSERT_TRUE((*producer)->Produce(topic, v, 0).ok());
    ASSERT_TRUE((*producer)->Flush(std::chrono::seconds(30)).ok());
  }

  std::unique_ptr<MockCluster> cluster_;
  std::shared_ptr<rampart::testing::CapturingLogger> log_;
};

}  // namespace rampart::kafka::testing
