/*
 * Checks a cluster by creating a real consumer client from the configured properties and making
 * two requests with it: metadata for the topics, then committed offsets for the group. The steps
 * run in order and the first failure is returned with the step it belongs to, so a later check
 * runs only after the earlier ones passed. While the client works, its log callback collects
 * failure lines, and these are preferred over the plain error code when the metadata request
 * fails.
 */
#include "kafka/probe.h"

#include <librdkafka/rdkafka.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "kafka/properties.h"

namespace rampart::kafka {
namespace {

// The client's own failure lines ("SSL handshake failed: ...", "SASL authentication error: ..."),
// which say more than the error code a request ends with. Written from librdkafka's threads.
struct Failures {
  base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);

  std::string Last() {
    base::MutexLock lock(mu);
    return lines.empty() ? std::string() : lines.back();
  }
};

void OnLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  // Levels follow syslog, where a larger number is less severe, so this keeps warnings and worse.
  // Without a client handle there is no opaque pointer to reach the Failures through.
  if (rk == nullptr || level > 4) return;
  auto* failures = static_cast<Failures*>(rd_kafka_opaque(rk));
  if (std::string_view(fac) != "FAIL" && std::string_view(fac) != "ERROR") return;
  base::MutexLock lock(failures->mu);
  failures->lines.emplace_back(buf);
}

// The step a client failure line belongs to, and the words after the broker's name.
ClusterProbe Classify(const std::string& line, const std::string& fallback) {
  const std::string text = line.empty() ? fallback : line;
  // Cuts off what precedes the marker: "b1: SASL authentication error: x" becomes "SASL
  // authentication error: x". A text without the marker is returned whole.
  auto after = [&](std::string_view marker) {
    const size_t at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at);
  };
  if (text.find("SSL handshake failed") != std::string::npos) return {kStepTls, after("SSL handshake failed")};
  if (text.find("SSL routines") != std::string::npos) return {kStepTls, text};
  if (text.find("SASL") != std::string::npos) return {kStepAuthentication, after("SASL")};
  return {kStepConnection, text};
}

// Closes and destroys the client on every return path of the probe, including the early ones.
struct Handle {
  rd_kafka_t* rk = nullptr;
  ~Handle() {
    if (rk != nullptr) {
      rd_kafka_consumer_close(rk);  // no subscription and nothing stored: nothing is sent
      rd_kafka_destroy(rk);
    }
  }
};

}  // namespace

ClusterProbe ProbeCluster(const Options& config, std::chrono::milliseconds timeout) {
  // Declared before the Handle, so it is destroyed after it: the client's threads may write to it
  // until rd_kafka_destroy has returned.
  Failures failures;
  // A consumer for the group's offsets that commits nothing, even if offsets were stored.
  ConsumerOptions probe_options;
  probe_options.properties = {{"enable.auto.commit", "false"}, {"log.connection.close", "false"}};
  const Properties properties = ConsumerProperties(config, probe_options);
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [key, value] : properties) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return {kStepConnection, "invalid consumer config: " + MaskSecrets(errstr, properties)};
    }
  }
  rd_kafka_conf_set_opaque(conf, &failures);
  rd_kafka_conf_set_log_cb(conf, OnLog);
  Handle h;
  h.rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (h.rk == nullptr) {
    // rd_kafka_new takes ownership of conf only when it succeeds, so here it still has to be
    // freed, while after success it must not be.
    rd_kafka_conf_destroy(conf);
    const std::string why = MaskSecrets(errstr, properties);
    return {why.find("ssl") != std::string::npos ? kStepTls : kStepConnection, why};
  }

  const rd_kafka_metadata_t* md = nullptr;
  // The 1 asks for all topics in the cluster, so a configured topic that is missing shows up as
  // having no entry in the list.
  rd_kafka_resp_err_t err = rd_kafka_metadata(h.rk, 1, nullptr, &md, static_cast<int>(timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Classify(failures.Last(), rd_kafka_err2str(err));
  std::string summary = fmt::format("{} broker(s)", md->broker_cnt);
  for (const std::string& topic : config.topic) {
    const rd_kafka_metadata_topic_t* found = nullptr;
    for (int i = 0; i < md->topic_cnt; ++i) {
      if (topic == md->topics[i].topic) found = &md->topics[i];
    }
    if (found == nullptr || found->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* why = found == nullptr ? "not in the cluster's metadata (missing, or not visible to us)"
                                         : rd_kafka_err2str(found->err);
      // The reason survives this call because it is a literal or a static librdkafka string; found
      // points into md and must not be used afterwards.
      rd_kafka_metadata_destroy(md);
      return {kStepAuthorisation, fmt::format("topic {}: {}", topic, why)};
    }
    summary += fmt::format(", topic {}: {} partitions", topic, found->partition_cnt);
  }
  rd_kafka_metadata_destroy(md);

  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(static_cast<int>(config.topic.size()));
  for (const std::string& topic : config.topic) rd_kafka_topic_partition_list_add(list, topic.c_str(), 0);
  err = rd_kafka_committed(h.rk, list, static_cast<int>(timeout.count()));
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    // The request can succeed as a whole while a single partition carries its own error, so each
    // entry is looked at until the first failure.
    for (int i = 0; i < list->cnt && err == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) err = list->elems[i].err;
  }
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {kStepAuthorisation, fmt::format("group {}: {}", config.group_id, rd_kafka_err2str(err))};
  }
  return {"", "", summary + fmt::format(", group {}: offsets readable", config.group_id)};
}

}  // namespace rampart::kafka
