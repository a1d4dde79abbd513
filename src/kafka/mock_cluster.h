// An in-process Kafka cluster (librdkafka's mock brokers on 127.0.0.1, kernel-chosen
// ports) and a small producer: the Kafka of tests, benchmarks and tools/kafka-mock.
//
// Limits of the mock: it keeps about 5 MiB of batches per partition (older ones drop
// silently), answers a fetch with one batch per partition, and holds the first group
// join for 3 s. Thread-safe; the cluster runs on its own threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/status.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace rampart::kafka {

class MockCluster {
 public:
  static Result<std::unique_ptr<MockCluster>> Create(int brokers);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  Status CreateTopic(const std::string& topic, int partitions);
  // Takes every broker down (connections dropped, new ones refused) or back up;
  // the cluster's data and group state are kept.
  Status SetBrokersUp(bool up);
  // "127.0.0.1:port,..." of every broker.
  const std::string& bootstraps() const { return bootstraps_; }

 private:
  MockCluster(rd_kafka_s* rk, rd_kafka_mock_cluster_s* mc);
  rd_kafka_s* rk_;
  rd_kafka_mock_cluster_s* mc_;
  std::string bootstraps_;
};

// A librdkafka producer for feeding test data. Thread-safe.
class TestProducer {
 public:
  // `properties` are extra librdkafka settings (e.g. linger.ms, batch.num.messages).
  static Result<std::unique_ptr<TestProducer>> Create(
      const std::string& bootstraps,
      const std::vector<std::pair<std::string, std::string>>& properties = {});
  ~TestProducer();
  TestProducer(const TestProducer&) = delete;
  TestProducer& operator=(const TestProducer&) = delete;

  // Queues `value` for `topic`; partition -1 lets the partitioner choose. Waits while
  // the local queue is full.
  Status Produce(const std::string& topic, std::string_view value, int32_t partition = -1);
  // Waits until every queued message is delivered; error if one failed or time ran out.
  Status Flush(std::chrono::milliseconds timeout);

 private:
  explicit TestProducer(rd_kafka_s* rk) : rk_(rk) {}
  rd_kafka_s* rk_;
};

}  // namespace rampart::kafka
