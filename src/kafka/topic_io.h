// Plain reads and acknowledged writes of whole Kafka messages, outside the consumer group:
// TopicReader reads chosen offsets of a partition (a message whose offset is not committed
// yet is still there) or a partition to its end; TopicWriter produces messages with headers
// and returns once the brokers have acknowledged every one (acks=all, idempotent).
//
// Thread rule: each object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace rampart::kafka {

struct Header {
  std::string key;
  std::string value;
  bool operator==(const Header&) const = default;
};

// One message as stored in a partition.
struct StoredMessage {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string key;
  std::string value;
  int64_t timestamp_ms = -1;
  std::vector<Header> headers;

  // The value of the first header `key`, or "" without one.
  std::string HeaderValue(std::string_view key) const;
};

// What a client needs to reach the cluster.
struct ClientOptions {
  std::vector<std::string> brokers;  // host:port each
  // librdkafka properties set after the class's own.
  std::vector<std::pair<std::string, std::string>> properties;
  std::chrono::milliseconds timeout{30000};  // of each call below
  // The group whose positions TopicReader's Committed and Commit read and write; no group
  // is joined (partitions are assigned by hand). Empty: a fixed name, for plain reads.
  std::string group_id;
};

class TopicReader {
 public:
  // Errors: kInvalidArgument for properties librdkafka refuses.
  static Result<std::unique_ptr<TopicReader>> Create(const ClientOptions& options);
  ~TopicReader();

  // The messages of `offsets` (ascending) in `topic`/`partition`, read from the first to the
  // last. Errors: kDataLoss naming the offsets the partition no longer (or not yet) holds, by
  // its watermarks; kNotFound for a topic or partition the cluster does not know now;
  // kDeadlineExceeded when they did not all arrive within the time-out; kUnavailable.
  Result<std::vector<StoredMessage>> Read(const std::string& topic, int32_t partition,
                                          std::span<const int64_t> offsets);
  // Every message of the partition from `from` up to its end as the call starts.
  Result<std::vector<StoredMessage>> ReadToEnd(const std::string& topic, int32_t partition, int64_t from);
  // The partitions of `topic`. Errors: kNotFound for a topic the cluster does not know.
  Result<std::vector<int32_t>> Partitions(const std::string& topic);
  // The first offset still stored and the one the next message will get.
  Result<std::pair<int64_t, int64_t>> Watermarks(const std::string& topic, int32_t partition);
  // The group's committed position in the partition; -1 when it has none.
  Result<int64_t> Committed(const std::string& topic, int32_t partition);
  // Commits `offset` (the next to read) as the group's position, synchronously.
  Status Commit(const std::string& topic, int32_t partition, int64_t offset);

 private:
  struct Impl;
  explicit TopicReader(std::unique_ptr<Impl> impl);
  // Reads [from, end) and keeps what `keep` wants.
  Result<std::vector<StoredMessage>> ReadRange(const std::string& topic, int32_t partition, int64_t from,
                                               int64_t end, std::span<const int64_t> keep);
  std::unique_ptr<Impl> impl_;
};

// One message to produce.
struct OutMessage {
  std::string topic;
  std::string key;  // empty: none
  std::string value;
  std::vector<Header> headers;
};

class TopicWriter {
 public:
  static Result<std::unique_ptr<TopicWriter>> Create(const ClientOptions& options);
  ~TopicWriter();

  // Produces `messages` and waits for every acknowledgement. OK only when the brokers
  // acknowledged them all; otherwise the error of a failed one (kNotFound for an unknown
  // topic, kDeadlineExceeded, kUnavailable), and some may have been written.
  Status WriteAll(std::span<const OutMessage> messages);

 private:
  struct Impl;
  explicit TopicWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rampart::kafka
