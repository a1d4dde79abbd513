/*
 * Wraps librdkafka's mock brokers and a producer that feeds them. MockCluster keeps a client that
 * sends nothing itself, as the mock cluster is built on one. TestProducer counts failed deliveries
 * in a heap object reached through its client's opaque: OnDelivery adds to it while Produce, Flush
 * or the destructor serves callbacks, and Flush turns the count into an error.
 */
#include "kafka/mock_cluster.h"

#include <librdkafka/rdkafka.h>
// The mock header needs rdkafka.h first.
#include <librdkafka/rdkafka_mock.h>

#include <atomic>

namespace rampart::kafka {
namespace {

void QuietLog(const rd_kafka_t*, int, const char*, const char*) {}

// Counts failed deliveries; the producer's opaque points at it.
struct DeliveryState {
  // Atomic because callbacks run on whichever thread is polling or flushing.
  std::atomic<int64_t> failed{0};
};

void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
  if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    auto* state = static_cast<DeliveryState*>(opaque);
    state->failed.fetch_add(1);
  }
}

}  // namespace

Result<std::unique_ptr<MockCluster>> MockCluster::Create(int brokers) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, QuietLog);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    // rd_kafka_new takes over conf only on success, so after a failure it is still ours to free.
    rd_kafka_conf_destroy(conf);
    return Status::Internal(errstr);
  }
  rd_kafka_mock_cluster_t* mc = rd_kafka_mock_cluster_new(rk, brokers);
  if (mc == nullptr) {
    rd_kafka_destroy(rk);
    return Status::Internal("failed to start the mock cluster");
  }
  return std::unique_ptr<MockCluster>(new MockCluster(rk, mc));
}

MockCluster::MockCluster(rd_kafka_t* rk, rd_kafka_mock_cluster_t* mc)
    : rk_(rk), mc_(mc), bootstraps_(rd_kafka_mock_cluster_bootstraps(mc)) {}

MockCluster::~MockCluster() {
  // The mock cluster was built on rk_, so it has to go first.
  rd_kafka_mock_cluster_destroy(mc_);
  rd_kafka_destroy(rk_);
}

Status MockCluster::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(mc_, topic.c_str(), partitions, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Internal(rd_kafka_err2str(err));
  return Status::Ok();
}

Status MockCluster::SetBrokersUp(bool up) {
  // Broker id -1 addresses all brokers at once.
  rd_kafka_resp_err_t err = up ? rd_kafka_mock_broker_set_up(mc_, -1) : rd_kafka_mock_broker_set_down(mc_, -1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Internal(rd_kafka_err2str(err));
  return Status::Ok();
}

Result<std::unique_ptr<TestProducer>> TestProducer::Create(
    const std::string& bootstraps,
    const std::vector<std::pair<std::string, std::string>>& properties) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  auto set = [&](const std::string& k, const std::string& v) {
    return rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) == RD_KAFKA_CONF_OK;
  };
  bool ok = set("bootstrap.servers", bootstraps) && set("linger.ms", "5");
  // Applied after the defaults, so a caller's linger.ms replaces the 5 above. The first refusal
  // stops further calls, which keeps its text in errstr.
  for (const auto& [k, v] : properties) ok = ok && set(k, v);
  if (!ok) {
    rd_kafka_conf_destroy(conf);
    return Status::InvalidArgument(errstr);
  }
  rd_kafka_conf_set_log_cb(conf, QuietLog);
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  auto* state = new DeliveryState();
  rd_kafka_conf_set_opaque(conf, state);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    delete state;
    rd_kafka_conf_destroy(conf);
    return Status::Internal(errstr);
  }
  return std::unique_ptr<TestProducer>(new TestProducer(rk));
}

TestProducer::~TestProducer() {
  // Fetched while the client exists and deleted after it, because the flush below (up to 10 s)
  // still runs OnDelivery, which writes to it.
  auto* state = static_cast<DeliveryState*>(rd_kafka_opaque(rk_));
  rd_kafka_flush(rk_, 10000);
  rd_kafka_destroy(rk_);
  delete state;
}

Status TestProducer::Produce(const std::string& topic, std::string_view value, int32_t partition) {
  for (;;) {
    // RD_KAFKA_MSG_F_COPY makes librdkafka copy the bytes, so value need not outlive the call.
    rd_kafka_resp_err_t err = rd_kafka_producev(
        rk_, RD_KAFKA_V_TOPIC(topic.c_str()), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_poll(rk_, 0);
      return Status::Ok();
    }
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return Status::Internal(rd_kafka_err2str(err));
    // A message holds its queue place until its delivery report is served, so polling makes room
    // for the retry.
    rd_kafka_poll(rk_, 10);
  }
}

Status TestProducer::Flush(std::chrono::milliseconds timeout) {
  rd_kafka_resp_err_t err = rd_kafka_flush(rk_, static_cast<int>(timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::DeadlineExceeded(rd_kafka_err2str(err));
  auto* state = static_cast<DeliveryState*>(rd_kafka_opaque(rk_));
  // The count is never reset: after one failed delivery, later calls that flush in time return
  // this error too.
  if (state->failed.load() > 0) return Status::Internal("some messages were not delivered");
  return Status::Ok();
}

}  // namespace rampart::kafka
