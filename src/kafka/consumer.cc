#include "kafka/consumer.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "kafka/client_monitor.h"
#include "kafka/errors.h"
#include "kafka/finisher.h"
#include "kafka/logger.h"
#include "kafka/offset_tracker.h"
#include "kafka/main_queue.h"
#include "kafka/rebalance.h"
#include "kafka/slot_pool.h"

namespace rampart::kafka {
namespace internal {

// Set once by the stop context's cancel callback; shared so that the context need not
// outlive the dispatch thread.
struct CancelFlag {
  std::atomic<bool> cancelled{false};  // set under mu, read without it
  base::Mutex mu;
  base::CondVar cv;

  void Set() {
    {
      base::MutexLock lock(mu);
      cancelled.store(true, std::memory_order_release);
    }
    cv.SignalAll();
  }
  void Wait() {
    base::MutexLock lock(mu);
    while (!cancelled.load(std::memory_order_acquire)) cv.Wait(mu);
  }
};

// Shared by the Consumer handle and the dispatch thread; the last owner destroys the
// librdkafka handle. Workers hold no reference: the pool is joined before rk goes.
struct ConsumerCore {
  std::string group_id;
  // Fed by librdkafka's log, statistics and rebalance callbacks; outlives rk.
  std::unique_ptr<ClientMonitor> monitor;
  rd_kafka_t* rk = nullptr;
  rd_kafka_queue_t* queue = nullptr;  // rk's consumer queue
  std::unique_ptr<MainQueueThread> events;  // serves rk's error and statistics callbacks

  // Lock order: close_mu, poll_mu, assignment_mu. Close takes poll_mu inside close_mu
  // (StopFetching); the rebalance callback takes assignment_mu inside the dispatcher's poll.
  base::Mutex close_mu ACQUIRED_BEFORE(poll_mu);
  bool close_called GUARDED_BY(close_mu) = false;

  // Held by the dispatcher around each poll, by Close to stop it.
  base::Mutex poll_mu ACQUIRED_BEFORE(assignment_mu);
  bool closed GUARDED_BY(poll_mu) = false;

  // The client's latest error (TLS handshake, SASL, connection), so that a start that reaches
  // no broker can say why.
  base::Mutex last_error_mu;
  std::string last_error GUARDED_BY(last_error_mu);

  // The partitions we hold, as the rebalance callback set them.
  base::Mutex assignment_mu;
  TopicPartitions assignment GUARDED_BY(assignment_mu);

  ConsumerOptions options;
  OffsetTracker tracker;
  std::atomic<bool> paused{false};  // written by the dispatch thread only
  std::atomic<bool> stopping{false};  // set by StopFetching
  std::chrono::steady_clock::time_point last_store;  // dispatch thread only

  ConsumerHandler handler;
  // Frees the handled messages off the worker threads: freeing takes the allocator arena's
  // lock that librdkafka's broker thread holds while it allocates them. Finished by the
  // dispatch thread when it ends, or by Close. Declared before the pool, so the pool's
  // workers are gone before it is. Both are set before the dispatch thread starts.
  std::unique_ptr<Finisher> finisher;
  std::unique_ptr<SlotPool> pool;

  base::Mutex done_mu;
  base::CondVar done_cv;
  bool dispatching GUARDED_BY(done_mu) = false;

  ~ConsumerCore() {
    events.reset();
    pool.reset();  // Joins the (idle) workers; no message outlives rk.
    finisher.reset();  // Frees what late handlers handed back after the close.
    if (queue != nullptr) rd_kafka_queue_destroy(queue);
    if (rk != nullptr) rd_kafka_destroy(rk);
  }

  static void DestroyMessage(void* m) {
    rd_kafka_message_destroy(static_cast<rd_kafka_message_t*>(m));
  }

  // Hands the offsets that became committable to the client, for the next commit.
  void StoreFinished();

  void StopFetching();
  Status Close();
};

}  // namespace internal

namespace {

using internal::CancelFlag;
using internal::ConsumerCore;

// One thread per worker: a count beyond this is a configuration mistake, not a need.
constexpr int64_t kMaxWorkers = kMaxWorkerCount;

// How long one poll may block; bounds how late the dispatcher notices a stop.
constexpr int kPollTimeoutMs = 100;

// Most messages taken from the client in one round.
constexpr int kMaxBatch = 64;

// Messages handed out and not yet taken by a worker. Deep enough that a fetch's burst waits
// here for the awake workers instead of waking all of them (see SlotPool); a stop that
// runs out of time leaves these uncommitted, to come again.
constexpr std::size_t kQueueCapacity = 128 * kMaxBatch;

// Prefetch sizing: with librdkafka's defaults the fetcher pauses whenever
// queued.min.messages (100k) is reached, so a backlog drains at a fraction of the
// possible rate. 500k messages / 256 MiB keeps the fetcher ahead of the handlers and
// bounds the memory.
constexpr char kQueuedMinMessages[] = "500000";
constexpr char kQueuedMaxKbytes[] = "262144";

// The longest a fetch waits for data. A broker answers as soon as data arrives; the mock
// cluster of the tests and benchmarks holds an empty fetch for the whole wait even when
// data comes meanwhile, so that a consumer that has caught up stalls that long. A short
// wait bounds the stall; it costs an idle consumer one fetch per broker per wait.
constexpr char kFetchWaitMaxMs[] = "100";

// How often the client commits the stored offsets.
constexpr char kAutoCommitIntervalMs[] = "5000";

using Settings = std::vector<std::pair<std::string, std::string>>;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

Properties ConsumerProperties(const Options& config, const ConsumerOptions& options) {
  Settings s = {
      {"bootstrap.servers", Join(config.brokers, ",")},
      {"group.id", config.group_id},
  };
  for (auto& p : SecurityProperties(config.security)) s.push_back(std::move(p));
  s.insert(s.end(), {
      // Marking stores offsets; the background and closing commits send them.
      {"enable.auto.offset.store", "false"},
      {"enable.auto.commit", "true"},
      // Stated in docs/delivery.md (a crash delivers again up to this much traffic); set here so
      // that a change of librdkafka's default does not change it.
      {"auto.commit.interval.ms", kAutoCommitIntervalMs},
      {"auto.offset.reset", "earliest"},
      // Protocol 0.10.0.0: request versions are negotiated with ApiVersion (which a
      // 0.10.0 broker answers), and 0.10.0.0 is assumed if the broker cannot answer.
      {"api.version.request", "true"},
      {"broker.version.fallback", "0.10.0.0"},
      {"queued.min.messages", kQueuedMinMessages},
      {"queued.max.messages.kbytes", kQueuedMaxKbytes},
      {"statistics.interval.ms", kStatisticsIntervalMs},
      {"fetch.wait.max.ms", kFetchWaitMaxMs},
  });
  for (const auto& p : config.client_options) s.push_back(p);
  for (const auto& p : options.properties) s.push_back(p);
  return s;
}

namespace {

// Sets every property on `conf`. Error: kInvalidConfigFmt with the dump and librdkafka's reason.
Status SetAll(rd_kafka_conf_t* conf, const Settings& settings) {
  char errstr[512];
  for (const auto& [key, value] : settings) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      return Status::InvalidArgument(fmt::format(kInvalidConfigFmt, DumpProperties(settings),
                                                 MaskSecrets(errstr, settings)));
    }
  }
  return Status::Ok();
}

TopicPartitions ToMap(const rd_kafka_topic_partition_list_t* list) {
  TopicPartitions out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->cnt; ++i) {
    out[list->elems[i].topic].push_back(list->elems[i].partition);
  }
  for (auto& [topic, parts] : out) std::sort(parts.begin(), parts.end());
  return out;
}

std::vector<std::pair<std::string, int32_t>> Keys(const rd_kafka_topic_partition_list_t* list) {
  std::vector<std::pair<std::string, int32_t>> out;
  if (list == nullptr) return out;
  for (int i = 0; i < list->cnt; ++i) out.emplace_back(list->elems[i].topic, list->elems[i].partition);
  return out;
}

void DrainRevoked(ConsumerCore& core, const rd_kafka_topic_partition_list_t* partitions) {
  const auto keys = Keys(partitions);
  // At a stop the producer has been closed already: what is still in hand stays so. The
  // wait runs inside the poll, under poll_mu; StopFetching ends it before it takes poll_mu.
  if (!core.stopping.load() && core.tracker.Unfinished(keys) > 0) {
    if (core.options.flush) core.options.flush();
    (void)core.tracker.WaitFinished(
        keys, std::chrono::steady_clock::now() + core.options.revoke_drain_timeout);
  }
  core.StoreFinished();
  for (const auto& [topic, partition] : keys) core.tracker.Partition(topic, partition).Reset();
}

void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err,
                 rd_kafka_topic_partition_list_t* partitions, void* opaque) {
  auto* core = static_cast<ConsumerCore*>(opaque);
  const bool cooperative = std::strcmp(rd_kafka_rebalance_protocol(rk), "COOPERATIVE") == 0;
  // The assignment is tracked here rather than asked of the client: rd_kafka_assignment()
  // called from this callback while the consumer closes can wait forever (librdkafka
  // 2.0.2: the main thread no longer answers it).
  base::MutexLock lock(core->assignment_mu);
  const TopicPartitions before = core->assignment;
  const TopicPartitions changed = ToMap(partitions);
  RebalanceNote note;
  if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
    note.kind = "assign";
    // What a previous owner left in hand here is forgotten; the group's offset rules.
    for (int i = 0; i < partitions->cnt; ++i) {
      core->tracker.Partition(partitions->elems[i].topic, partitions->elems[i].partition).Reset();
    }
    if (cooperative) {
      rd_kafka_error_t* e = rd_kafka_incremental_assign(rk, partitions);
      if (e != nullptr) rd_kafka_error_destroy(e);
      core->assignment = Plus(before, changed);
    } else {
      rd_kafka_assign(rk, partitions);
      core->assignment = changed;
    }
    if (core->paused.load()) rd_kafka_pause_partitions(rk, partitions);
  } else {
    // Messages in hand of the revoked partitions get a bounded time to be done; what is done
    // goes to the client before the partitions do, so that the commit at the revoke covers it
    // and the next owner does not get it again.
    DrainRevoked(*core, partitions);
    note.kind = err == RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS
                    ? std::string("revoke")
                    : fmt::format("error: {}", rd_kafka_err2str(err));
    if (cooperative) {
      rd_kafka_error_t* e = rd_kafka_incremental_unassign(rk, partitions);
      if (e != nullptr) rd_kafka_error_destroy(e);
      core->assignment = Minus(before, changed);
    } else {
      rd_kafka_assign(rk, nullptr);
      core->assignment.clear();
    }
  }
  core->monitor->OnAssignment(core->assignment);
  note.current = core->assignment;
  note.claimed = Minus(note.current, before);
  note.released = Minus(before, note.current);
  Log()->Infof("[{}] kafka consumer rebalance: {}", core->group_id, FormatRebalance(note));
}

void OnError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* core = static_cast<ConsumerCore*>(opaque);
  core->monitor->OnError(reason);
  // "1/1 brokers are down" follows every broker's own error and says less than it.
  if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    base::MutexLock lock(core->last_error_mu);
    core->last_error = reason;
  }
}

// librdkafka's own log lines, from its threads (rk's opaque is set before it starts them).
// A line about the configuration itself can come before there is a client.
void OnLog(const rd_kafka_t* rk, int level, const char* fac, const char* buf) {
  if (rk == nullptr) {
    std::shared_ptr<logging::Logger> log = Log();
    const logging::ConsoleLevel console = ClientLogLevel(level);
    if (log->Enabled(console)) log->Write(console, fmt::format("kafka client {}: {}", fac, buf));
    return;
  }
  static_cast<ConsumerCore*>(rd_kafka_opaque(rk))->monitor->OnLog(level, fac, buf);
}

int OnStats(rd_kafka_t*, char* json, std::size_t json_len, void* opaque) {
  static_cast<ConsumerCore*>(opaque)->monitor->OnStats(std::string_view(json, json_len));
  return 0;  // librdkafka frees the document
}

std::string_view Bytes(const void* p, std::size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(p), n);
}

// The tracker's record of the message's partition. Each thread keeps the ones it used:
// the threads (dispatcher and workers) belong to one consumer, and topic handles live as
// long as it.
PartitionOffsets& PartitionOf(ConsumerCore& core, const rd_kafka_message_t* m) {
  struct Cached {
    const rd_kafka_topic_t* rkt;
    int32_t partition;
    PartitionOffsets* offsets;
  };
  thread_local std::vector<Cached> cache;
  for (const Cached& c : cache) {
    if (c.rkt == m->rkt && c.partition == m->partition) return *c.offsets;
  }
  PartitionOffsets& p = core.tracker.Partition(rd_kafka_topic_name(m->rkt), m->partition);
  cache.push_back(Cached{m->rkt, m->partition, &p});
  return p;
}

void HandleOne(ConsumerCore& core, rd_kafka_message_t* m) {
  PartitionOffsets& partition = PartitionOf(core, m);
  Message view;
  view.topic = rd_kafka_topic_name(m->rkt);
  view.partition = m->partition;
  view.offset = m->offset;
  view.key = Bytes(m->key, m->key_len);
  view.value = Bytes(m->payload, m->len);
  view.timestamp_ms = rd_kafka_message_timestamp(m, nullptr);
  view.ack = Ack{&partition, m->offset};
  HandlerResult result = core.handler(view);
  if (!result.error.ok()) {
    Log()->Errorf("[{}] handler error: {}, data: {} ({})", view.topic, result.error.message(),
                  DecimalBytes(view.value), view.value);
  }
  if (!result.deferred) partition.Finish(m->offset, result.mark);
}

// The messages a worker took at once, handled in order and then handed to the finisher
// together. A full finisher queue makes this thread free the rest.
void HandleTaken(ConsumerCore& core, std::span<void* const> taken) {
  for (void* item : taken) HandleOne(core, static_cast<rd_kafka_message_t*>(item));
  for (void* item : taken) {
    if (!core.finisher->TryPush(item)) ConsumerCore::DestroyMessage(item);
  }
}

// Pauses or resumes fetching of every assigned partition as the backpressure option says.
void ApplyBackpressure(ConsumerCore& core) {
  if (!core.options.backpressure) return;
  const bool want = core.options.backpressure();
  if (want == core.paused.load(std::memory_order_relaxed)) return;
  rd_kafka_topic_partition_list_t* list = nullptr;
  {
    base::MutexLock lock(core.assignment_mu);
    std::size_t n = 0;
    for (const auto& [topic, parts] : core.assignment) n += parts.size();
    list = rd_kafka_topic_partition_list_new(static_cast<int>(n));
    for (const auto& [topic, parts] : core.assignment) {
      for (int32_t p : parts) rd_kafka_topic_partition_list_add(list, topic.c_str(), p);
    }
    core.paused.store(want);
  }
  if (want) {
    rd_kafka_pause_partitions(core.rk, list);
    Log()->Infof("[{}] kafka consumer paused: the handlers' output is backed up", core.group_id);
  } else {
    rd_kafka_resume_partitions(core.rk, list);
    Log()->Infof("[{}] kafka consumer resumed", core.group_id);
  }
  rd_kafka_topic_partition_list_destroy(list);
}

// How often the dispatcher hands committable offsets to the client.
constexpr std::chrono::milliseconds kStoreInterval{100};

void StoreIfDue(ConsumerCore& core) {
  const auto now = std::chrono::steady_clock::now();
  if (now - core.last_store < kStoreInterval) return;
  core.last_store = now;
  core.StoreFinished();
}

// Begins the messages of `batch`, one lock per run of messages of the same partition.
void BeginAll(ConsumerCore& core, rd_kafka_message_t* const* batch, ssize_t n,
              std::chrono::steady_clock::time_point now) {
  int64_t offsets[kMaxBatch];
  for (ssize_t i = 0; i < n;) {
    ssize_t j = i;
    std::size_t k = 0;
    for (; j < n && batch[j]->rkt == batch[i]->rkt && batch[j]->partition == batch[i]->partition; ++j) {
      offsets[k++] = batch[j]->offset;
    }
    PartitionOf(core, batch[i]).Begin(std::span<const int64_t>(offsets, k), now);
    i = j;
  }
}

// An error event of the message stream is logged and freed; true when `m` was one.
bool LogIfError(const ConsumerCore& core, rd_kafka_message_t* m) {
  if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) return false;
  core.monitor->OnError(rd_kafka_message_errstr(m));
  rd_kafka_message_destroy(m);
  return true;
}

void Dispatch(std::shared_ptr<ConsumerCore> core, std::shared_ptr<CancelFlag> cancel) {
  pthread_setname_np(pthread_self(), "kafka-dispatch");
  rd_kafka_message_t* batch[kMaxBatch];
  while (!cancel->cancelled.load(std::memory_order_acquire)) {
    ssize_t got = 0;
    // Once a stop has begun, StopFetching waits for poll_mu: the dispatcher leaves it the
    // lock instead of racing it for the lock every round (the mutex is not fair).
    bool closed = core->stopping.load();
    if (!closed) {
      base::MutexLock lock(core->poll_mu);
      closed = core->closed;
      if (!closed) {
        StoreIfDue(*core);
        ApplyBackpressure(*core);
        // The blocking poll starts every round (stop, callbacks, poll interval); what else
        // is ready comes in one call that does not wait. While messages wait for a worker,
        // rounds come often enough to wake another when they wait too long.
        const bool waiting = core->pool->WakeIfWaiting() > 0;
        const int timeout_ms =
            waiting ? static_cast<int>(SlotPool::kWakeAfter.count()) : kPollTimeoutMs;
        batch[0] = rd_kafka_consumer_poll(core->rk, timeout_ms);
        if (batch[0] != nullptr) {
          got = 1;
          if (core->queue != nullptr) {
            got += rd_kafka_consume_batch_queue(core->queue, 0, batch + 1, kMaxBatch - 1);
          }
        }
      }
    }
    if (closed) {
      // The streams ended with the close (or will, a stop being under way); only the stop
      // request matters now.
      cancel->Wait();
      break;
    }
    ssize_t kept = 0;
    for (ssize_t i = 0; i < got; ++i) {
      if (!LogIfError(*core, batch[i])) batch[kept++] = batch[i];
    }
    if (kept == 0) continue;
    BeginAll(*core, batch, kept, std::chrono::steady_clock::now());
    void* items[kMaxBatch];
    std::copy_n(batch, kept, items);
    core->pool->Submit(std::span<void* const>(items, static_cast<std::size_t>(kept)));
  }
  Log()->Infof("[{}] kafka consumer stop", core->group_id);
  core->pool->WaitIdle();
  core->finisher->Finish();  // a no-op after Close, which finished it
  {
    base::MutexLock lock(core->done_mu);
    core->dispatching = false;
  }
  core->done_cv.SignalAll();
}

Status CreateFailed(std::string_view cause) {
  return Status::Unavailable(fmt::format(kCreateFailedFmt, cause));
}

}  // namespace

void internal::ConsumerCore::StoreFinished() {
  tracker.ForEachChanged([this](const std::string& topic, int32_t partition, int64_t offset) {
    // One list per partition (a list reused across partitions stores on the first one).
    rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, topic.c_str(), partition)->offset = offset;
    // Fails only for a partition no longer assigned to us; its new owner gets the
    // messages again, so there is nothing to do.
    (void)rd_kafka_offsets_store(rk, list);
    rd_kafka_topic_partition_list_destroy(list);
  });
}

void internal::ConsumerCore::StopFetching() {
  stopping.store(true);
  tracker.StopWaits();  // a revoke's drain gives up, so that the poll returns
  {
    base::MutexLock lock(poll_mu);
    if (closed) return;
    closed = true;
  }
  // Handlers already running, and the messages queued for them, finish within moments;
  // let their offsets go with the closing commit instead of being delivered again after a
  // restart. What a stuck handler leaves queued is dropped: not done, so not committed.
  if (pool != nullptr && !pool->WaitIdle(options.close_drain_timeout)) {
    for (void* m : pool->TakeQueued()) DestroyMessage(m);
  }
}

Status internal::ConsumerCore::Close() {
  base::MutexLock close_lock(close_mu);
  if (close_called) return Status::Ok();
  close_called = true;
  StopFetching();
  if (finisher != nullptr) finisher->Finish();
  StoreFinished();
  rd_kafka_resp_err_t err = rd_kafka_consumer_close(rk);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Unavailable(rd_kafka_err2str(err));
  return Status::Ok();
}

Consumer::Consumer(std::shared_ptr<internal::ConsumerCore> core) : core_(std::move(core)) {}

Consumer::~Consumer() {
  (void)Close();
  if (dispatch_.joinable()) {
    cancel_->Set();  // After the close the dispatcher only waits for this.
    dispatch_.join();
  }
}

Status Consumer::Close() { return core_->Close(); }

void Consumer::StopFetching() { core_->StopFetching(); }

ConsumerBacklog Consumer::Backlog() const {
  const OffsetTracker::Backlog b = core_->tracker.Pending();
  return ConsumerBacklog{b.unfinished, b.oldest_age, core_->paused.load()};
}

ConsumerState Consumer::State() const { return core_->monitor->State(); }

bool Consumer::WaitDispatchEnded(std::chrono::milliseconds timeout) const {
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lock(core_->done_mu);
  while (core_->dispatching && core_->done_cv.WaitUntil(core_->done_mu, deadline)) {
  }
  return !core_->dispatching;
}

Status CheckConsumerConfig(const Options& config, const ConsumerOptions& options) {
  RETURN_IF_ERROR(CheckClientOptions(config.client_options));
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Status set = SetAll(conf, ConsumerProperties(config, options));
  rd_kafka_conf_destroy(conf);
  return set;
}

Result<std::unique_ptr<Consumer>> NewConsumer(const Options& config,
                                              const ConsumerOptions& options) {
  auto core = std::make_shared<ConsumerCore>();
  core->group_id = config.group_id;
  core->options = options;
  core->monitor = std::make_unique<ClientMonitor>(config.group_id);

  RETURN_IF_ERROR(CheckClientOptions(config.client_options));
  const Settings settings = ConsumerProperties(config, options);
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (Status set = SetAll(conf, settings); !set.ok()) {
    rd_kafka_conf_destroy(conf);
    return set;
  }
  char errstr[512];
  rd_kafka_conf_set_opaque(conf, core.get());
  rd_kafka_conf_set_rebalance_cb(conf, OnRebalance);
  rd_kafka_conf_set_error_cb(conf, OnError);
  rd_kafka_conf_set_log_cb(conf, OnLog);
  rd_kafka_conf_set_stats_cb(conf, OnStats);

  if (config.brokers.empty()) {
    rd_kafka_conf_destroy(conf);
    return CreateFailed(kNoBrokerText);
  }
  if (config.topic.empty()) {
    rd_kafka_conf_destroy(conf);
    return CreateFailed(kNoTopicText);
  }
  core->rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (core->rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return CreateFailed(errstr);
  }
  // From here on `conf` belongs to rk. Messages, their errors and rebalances arrive
  // through the consumer queue; client errors and statistics through the main queue.
  core->events = std::make_unique<MainQueueThread>(core->rk);
  core->queue = rd_kafka_queue_get_consumer(core->rk);

  const rd_kafka_metadata_t* md = nullptr;
  rd_kafka_resp_err_t err = rd_kafka_metadata(core->rk, 0, nullptr, &md,
                                              static_cast<int>(options.connect_timeout.count()));
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    base::MutexLock lock(core->last_error_mu);
    const std::string why = core->last_error.empty() ? "" : " (last broker error: " + core->last_error + ")";
    return CreateFailed(rd_kafka_err2str(err) + why);
  }
  rd_kafka_metadata_destroy(md);

  rd_kafka_topic_partition_list_t* topics =
      rd_kafka_topic_partition_list_new(static_cast<int>(config.topic.size()));
  for (const auto& t : config.topic) {
    rd_kafka_topic_partition_list_add(topics, t.c_str(), RD_KAFKA_PARTITION_UA);
  }
  err = rd_kafka_subscribe(core->rk, topics);
  rd_kafka_topic_partition_list_destroy(topics);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return CreateFailed(rd_kafka_err2str(err));
  return std::make_unique<Consumer>(std::move(core));
}

Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext& ctx, const Options& config,
                                                 ConsumerHandler h, int64_t worker_count,
                                                 const ConsumerOptions& options) {
  Log()->Debugf("[{}] run consumer", config.group_id);
  if (worker_count < 1 || worker_count > kMaxWorkers) {
    return Status::InvalidArgument(kBadWorkerCountText);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<Consumer> consumer, NewConsumer(config, options));
  std::shared_ptr<ConsumerCore> core = consumer->core_;
  core->handler = std::move(h);
  ConsumerCore* raw = core.get();
  core->finisher = std::make_unique<Finisher>(ConsumerCore::DestroyMessage,
                                              ConsumerCore::DestroyMessage, "kafka-finish");
  core->pool = std::make_unique<SlotPool>(
      static_cast<int>(worker_count),
      [raw](std::span<void* const> taken) { HandleTaken(*raw, taken); },
      ConsumerCore::DestroyMessage, kQueueCapacity);
  {
    base::MutexLock lock(core->done_mu);
    core->dispatching = true;
  }
  auto cancel = std::make_shared<CancelFlag>();
  ctx.OnCancel([cancel] { cancel->Set(); });
  consumer->cancel_ = cancel;
  consumer->dispatch_ = std::thread(Dispatch, std::move(core), std::move(cancel));
  return consumer;
}

}  // namespace rampart::kafka
