/*
 * Turns librdkafka's C calls into Result and Status values for reading and writing whole messages.
 * Both Create functions build their handle through NewClient and keep it in an Impl, whose
 * destructor releases it. Read and ReadToEnd first query the watermarks, settle a half-open offset
 * range and leave the polling to ReadRange, which sets the handle's assignment and clears it
 * again. WriteAll queues a batch, and OnDelivery fills in one Report per queued message while the
 * flush runs.
 */
#include "kafka/topic_io.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>

#include <fmt/format.h>

namespace rampart::kafka {
namespace {

using Clock = std::chrono::steady_clock;

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  std::string out;
  for (const std::string& b : brokers) out += (out.empty() ? "" : ",") + b;
  return out;
}

// A client of `type` with the class's settings `own`, then the caller's.
Result<rd_kafka_t*> NewClient(rd_kafka_type_t type, const ClientOptions& options,
                              std::vector<std::pair<std::string, std::string>> own, rd_kafka_conf_t* conf) {
  char errstr[512];
  // Setting a name twice keeps the later value, so a caller's "acks" of "1" replaces the writer's
  // "all", and bootstrap.servers can be replaced the same way.
  own.emplace_back("bootstrap.servers", JoinBrokers(options.brokers));
  own.insert(own.end(), options.properties.begin(), options.properties.end());
  for (const auto& [key, value] : own) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      // rd_kafka_new takes over `conf` only when it succeeds, so both failure paths free it here.
      // Callers give `conf` up in either case.
      rd_kafka_conf_destroy(conf);
      return Status::InvalidArgument(fmt::format("kafka client setting {}={}: {}", key, value, errstr));
    }
  }
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::InvalidArgument(fmt::format("kafka client: {}", errstr));
  }
  return rk;
}

// Sorts librdkafka codes into the three kinds callers tell apart. Names with a double underscore
// are raised inside the client and the others come from the broker, so one condition, such as an
// unknown topic, can arrive as either. A position outside the log counts as not found, and a code
// not listed becomes Unavailable.
Status ErrorStatus(rd_kafka_resp_err_t err, const std::string& what) {
  const std::string text = fmt::format("{}: {}", what, rd_kafka_err2str(err));
  switch (err) {
    case RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC:
    case RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART:
    case RD_KAFKA_RESP_ERR__UNKNOWN_PARTITION:
    case RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE:
    case RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET:
      return Status::NotFound(text);
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
      return Status::DeadlineExceeded(text);
    default:
      return Status::Unavailable(text);
  }
}

// Copies the bytes out, because what `m` points at goes away with rd_kafka_message_destroy. A null
// key or payload (a tombstone) becomes an empty string, so the result can't tell null from empty.
StoredMessage Copy(const rd_kafka_message_t& m) {
  StoredMessage out;
  out.topic = rd_kafka_topic_name(m.rkt);
  out.partition = m.partition;
  out.offset = m.offset;
  if (m.key != nullptr) out.key.assign(static_cast<const char*>(m.key), m.key_len);
  if (m.payload != nullptr) out.value.assign(static_cast<const char*>(m.payload), m.len);
  rd_kafka_timestamp_type_t type;
  out.timestamp_ms = rd_kafka_message_timestamp(&m, &type);
  rd_kafka_headers_t* headers = nullptr;
  // The header list stays owned by the message and is not freed here. The loop has no count: it
  // ends when the index passes the last header and the call returns an error.
  if (rd_kafka_message_headers(&m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const char* name;
    const void* value;
    size_t size;
    for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
      out.headers.push_back({name, value == nullptr ? std::string() : std::string(static_cast<const char*>(value), size)});
    }
  }
  return out;
}

}  // namespace

// A header stored with an empty value looks the same as a missing one; search `headers` to tell
// them apart.
std::string StoredMessage::HeaderValue(std::string_view key) const {
  for (const Header& h : headers) {
    if (h.key == key) return h.value;
  }
  return {};
}

struct TopicReader::Impl {
  rd_kafka_t* rk = nullptr;
  std::chrono::milliseconds timeout;
  // The consumer is closed before its handle is destroyed.
  ~Impl() {
    if (rk != nullptr) {
      rd_kafka_consumer_close(rk);
      rd_kafka_destroy(rk);
    }
  }
};

TopicReader::TopicReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
TopicReader::~TopicReader() = default;

// With auto.offset.reset at "error", a position the partition no longer holds surfaces as an
// error, which ErrorStatus maps to NotFound, instead of a silent jump to another offset.
Result<std::unique_ptr<TopicReader>> TopicReader::Create(const ClientOptions& options) {
  // Partitions are assigned by hand and nothing is committed: the group id only satisfies
  // the client, no group is joined.
  ASSIGN_OR_RETURN(rd_kafka_t * rk, NewClient(RD_KAFKA_CONSUMER, options,
                                              {{"group.id", options.group_id.empty()
                                                                ? std::string("rampart-topic-reader")
                                                                : options.group_id},
                                               {"enable.auto.commit", "false"},
                                               {"enable.auto.offset.store", "false"},
                                               {"auto.offset.reset", "error"}},
                                              rd_kafka_conf_new()));
  auto impl = std::make_unique<Impl>();
  impl->rk = rk;
  impl->timeout = options.timeout;
  // Forwards the main event queue to the consumer queue, so rd_kafka_consumer_poll serves both.
  rd_kafka_poll_set_consumer(rk);
  return std::unique_ptr<TopicReader>(new TopicReader(std::move(impl)));
}

// `high` is one past the last offset: a partition holding offsets 0 to 3 gives {0, 4}, and equal
// values mean there is nothing to read.
Result<std::pair<int64_t, int64_t>> TopicReader::Watermarks(const std::string& topic, int32_t partition) {
  int64_t low = 0, high = 0;
  rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(impl_->rk, topic.c_str(), partition, &low, &high,
                                                             static_cast<int>(impl_->timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return ErrorStatus(err, fmt::format("kafka offsets of {}/{}", topic, partition));
  }
  return std::pair{low, high};
}

Result<int64_t> TopicReader::Committed(const std::string& topic, int32_t partition) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition);
  rd_kafka_resp_err_t err = rd_kafka_committed(impl_->rk, list, static_cast<int>(impl_->timeout.count()));
  // The call can succeed as a whole while the partition's own entry carries an error, so both are
  // checked. The entry is read before the list is freed.
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = list->elems[0].err;
  const int64_t offset = list->elems[0].offset;
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return ErrorStatus(err, fmt::format("kafka committed offset of {}/{}", topic, partition));
  }
  // librdkafka reports a missing commit as a negative marker (RD_KAFKA_OFFSET_INVALID, -1001),
  // folded here into -1.
  return offset < 0 ? int64_t{-1} : offset;
}

Status TopicReader::Commit(const std::string& topic, int32_t partition, int64_t offset) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = offset;
  // The last argument 0 makes the commit synchronous, so the partition's result is in the list
  // when the call returns.
  rd_kafka_resp_err_t err = rd_kafka_commit(impl_->rk, list, 0);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) err = list->elems[0].err;
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorStatus(err, fmt::format("kafka commit of {}/{}", topic, partition));
  return Status::Ok();
}

Result<std::vector<int32_t>> TopicReader::Partitions(const std::string& topic) {
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(impl_->rk, topic.c_str(), nullptr);
  const rd_kafka_metadata_t* md = nullptr;
  // The 0 limits the request to the topic of `rkt` instead of the whole cluster.
  rd_kafka_resp_err_t err = rd_kafka_metadata(impl_->rk, 0, rkt, &md, static_cast<int>(impl_->timeout.count()));
  rd_kafka_topic_destroy(rkt);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorStatus(err, "kafka metadata of " + topic);
  std::vector<int32_t> out;
  Status status;
  // The error is held in `status` rather than returned at once, so that `md` is freed on one path
  // for success and failure alike.
  if (md->topic_cnt != 1 || md->topics[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    status = ErrorStatus(md->topic_cnt == 1 ? md->topics[0].err : RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
                         "kafka topic " + topic);
  } else {
    for (int i = 0; i < md->topics[0].partition_cnt; ++i) out.push_back(md->topics[0].partitions[i].id);
  }
  rd_kafka_metadata_destroy(md);
  if (!status.ok()) return status;
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<StoredMessage>> TopicReader::Read(const std::string& topic, int32_t partition,
                                                     std::span<const int64_t> offsets) {
  // Must come before ReadRange, where an empty `keep` means every message.
  if (offsets.empty()) return std::vector<StoredMessage>{};
  ASSIGN_OR_RETURN(auto marks, Watermarks(topic, partition));
  // With watermarks {2, 7}, offsets {3, 6} pass, while {3, 7} fail because 7 is the next offset to
  // be written; the message then says 2 to 6. Only the ends are compared, which relies on
  // `offsets` being ascending.
  if (offsets.front() < marks.first || offsets.back() >= marks.second) {
    return Status::DataLoss(fmt::format("kafka {}/{} holds offsets {} to {}, not {} to {}", topic, partition,
                                        marks.first, marks.second - 1, offsets.front(), offsets.back()));
  }
  // The end is exclusive: offsets {3, 6} read the range [3, 7), and `keep` drops 4 and 5.
  return ReadRange(topic, partition, offsets.front(), offsets.back() + 1, offsets);
}

Result<std::vector<StoredMessage>> TopicReader::ReadToEnd(const std::string& topic, int32_t partition,
                                                          int64_t from) {
  ASSIGN_OR_RETURN(auto marks, Watermarks(topic, partition));
  // Starts at the oldest offset still stored: `from` 0 with a low mark of 2 reads from 2.
  from = std::max(from, marks.first);
  // Covers an empty partition as well as a start at or past the end, neither of which would give
  // the poll loop a message to wait for.
  if (from >= marks.second) return std::vector<StoredMessage>{};
  return ReadRange(topic, partition, from, marks.second, {});
}

// `keep` must be sorted, since it is searched by bisection. The time-out covers the whole loop,
// not each poll, and on failure the messages gathered so far are discarded.
Result<std::vector<StoredMessage>> TopicReader::ReadRange(const std::string& topic, int32_t partition,
                                                          int64_t from, int64_t end,
                                                          std::span<const int64_t> keep) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = from;
  rd_kafka_resp_err_t err = rd_kafka_assign(impl_->rk, list);
  rd_kafka_topic_partition_list_destroy(list);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return ErrorStatus(err, fmt::format("kafka assign {}/{}", topic, partition));
  std::vector<StoredMessage> out;
  Status status;
  const auto deadline = Clock::now() + impl_->timeout;
  int64_t next = from;
  while (next < end) {
    if (Clock::now() >= deadline) {
      status = Status::DeadlineExceeded(fmt::format("kafka {}/{}: offsets {} to {} not read within {} ms", topic,
                                                    partition, next, end - 1, impl_->timeout.count()));
      break;
    }
    // Waits at most 100 ms, so the deadline is looked at again even when nothing arrives.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(impl_->rk, 100);
    if (m == nullptr) continue;
    // End of partition is an event, not a failure, and it carries no message to keep.
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      rd_kafka_message_destroy(m);
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      status = ErrorStatus(m->err, fmt::format("kafka read of {}/{}", topic, partition));
      rd_kafka_message_destroy(m);
      break;
    }
    // `next` moves past each message in range, including those `keep` rejects, so progress depends
    // on offsets seen and not on messages kept. Offsets may have gaps: after 3, a message at 5
    // sets `next` to 6.
    if (m->partition == partition && m->offset >= next && m->offset < end) {
      if (keep.empty() || std::binary_search(keep.begin(), keep.end(), m->offset)) out.push_back(Copy(*m));
      next = m->offset + 1;
    }
    rd_kafka_message_destroy(m);
  }
  // Runs after success and failure alike, so that fetching stops and the next call starts without
  // an old assignment.
  rd_kafka_assign(impl_->rk, nullptr);
  if (!status.ok()) return status;
  return out;
}

struct TopicWriter::Impl {
  rd_kafka_t* rk = nullptr;
  std::chrono::milliseconds timeout;
  ~Impl() {
    if (rk != nullptr) rd_kafka_destroy(rk);
  }
};

namespace {

// Where a message's delivery report goes: the message's opaque points at one of these.
struct Report {
  // Stays false until the delivery report arrives, which lets WriteAll tell a missing answer from
  // a successful one.
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// Called from within rd_kafka_flush on the thread that runs WriteAll, so Report needs no lock.
// `_private` is the opaque pointer given when the message was produced.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  auto* r = static_cast<Report*>(m->_private);
  r->done = true;
  r->err = m->err;
}

}  // namespace

TopicWriter::TopicWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TopicWriter::~TopicWriter() = default;

Result<std::unique_ptr<TopicWriter>> TopicWriter::Create(const ClientOptions& options) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // Must be set before NewClient, because the conf belongs to the client once that is created.
  rd_kafka_conf_set_dr_msg_cb(conf, OnDelivery);
  // message.timeout.ms equals the time WriteAll gives its flush, so librdkafka gives up on a
  // message on about the same scale as the caller.
  ASSIGN_OR_RETURN(rd_kafka_t * rk,
                   NewClient(RD_KAFKA_PRODUCER, options,
                             {{"acks", "all"},
                              {"linger.ms", "5"},
                              {"message.timeout.ms", std::to_string(options.timeout.count())}},
                             conf));
  auto impl = std::make_unique<Impl>();
  impl->rk = rk;
  impl->timeout = options.timeout;
  return std::unique_ptr<TopicWriter>(new TopicWriter(std::move(impl)));
}

Status TopicWriter::WriteAll(std::span<const OutMessage> messages) {
  // Sized once and never resized, since queued messages hold pointers to its elements.
  std::vector<Report> reports(messages.size());
  Status status;
  size_t queued = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const OutMessage& m = messages[i];
    rd_kafka_headers_t* headers = rd_kafka_headers_new(m.headers.size());
    for (const Header& h : m.headers) {
      rd_kafka_header_add(headers, h.key.data(), static_cast<ssize_t>(h.key.size()), h.value.data(),
                          static_cast<ssize_t>(h.value.size()));
    }
    // The value is copied, so `messages` need not outlive the call. An empty key is sent as null,
    // which leaves the message without a key. On success the client takes over `headers`.
    rd_kafka_resp_err_t err = rd_kafka_producev(
        impl_->rk, RD_KAFKA_V_TOPIC(m.topic.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(m.key.empty() ? nullptr : m.key.data(), m.key.size()),
        RD_KAFKA_V_VALUE(const_cast<char*>(m.value.data()), m.value.size()), RD_KAFKA_V_HEADERS(headers),
        RD_KAFKA_V_OPAQUE(&reports[i]), RD_KAFKA_V_END);
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_headers_destroy(headers);  // not taken over on failure
      status = ErrorStatus(err, "kafka produce to " + m.topic);
      break;
    }
    ++queued;
  }
  // Waits for the reports of what was queued, also after a failure: `reports` must outlive them.
  rd_kafka_flush(impl_->rk, static_cast<int>(impl_->timeout.count()));
  // Reports the first failure in message order. Entries from `queued` on were never handed over,
  // and a produce error already in `status` takes precedence over any report.
  for (size_t i = 0; i < queued && status.ok(); ++i) {
    if (!reports[i].done) {
      status = Status::DeadlineExceeded(fmt::format("kafka produce to {}: not acknowledged within {} ms",
                                                    messages[i].topic, impl_->timeout.count()));
    } else if (reports[i].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      status = ErrorStatus(reports[i].err, "kafka produce to " + messages[i].topic);
    }
  }
  if (queued > 0 && !status.ok()) {
    // A report still due would write into `reports` after it is gone: purge and wait.
    rd_kafka_purge(impl_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    // Purged messages still get delivery reports, and this second flush is what serves them.
    rd_kafka_flush(impl_->rk, static_cast<int>(impl_->timeout.count()));
  }
  return status;
}

}  // namespace rampart::kafka
