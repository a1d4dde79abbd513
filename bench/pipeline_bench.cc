// Login pipeline throughput: the mock Kafka cluster through decode, filter and Insert into
// the log-service producer (which sends to a local sink that discards), next to the
// ceiling: a bare librdkafka group consumer (poll loop, offset stored per message) on the
// same data, with the same fetch queue sizing. Also the handler alone against the login
// decode, and that decode against the least a simdjson decode of the event can do.
//
//   build/<tree>/bench/pipeline_bench
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <simdjson.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include "login/login_msg.h"
#include "login/login_recorder.h"
#include "kafka/consumer.h"
#include "kafka/mock_cluster.h"
#include "kafka/slot_pool.h"
#include "logging/logger.h"
#include "logstore/project.h"
#include "pipeline_common.h"

namespace {

using namespace rampart;
using bench::DiscardSink;
using bench::Event;
using Clock = std::chrono::steady_clock;

constexpr int kPartitions = 32;
constexpr int kPerPartition = 12000;  // about 4 MiB per partition: the mock keeps 5 MiB
constexpr int64_t kMessages = int64_t{kPartitions} * kPerPartition;
constexpr char kTopic[] = "logins";

// The log-service side: a project whose producer sends to the discarding sink.
struct SinkEnv {
  DiscardSink sink;
  std::unique_ptr<logstore::Project> project;
};

SinkEnv* sink_env = nullptr;  // made on first use, lives until CloseSinkEnv

SinkEnv& GetSinkEnv() {
  static SinkEnv* env = [] {
    logging::SetLevel(0);  // the per-event debug line is off, as in service
    auto* e = new SinkEnv();
    logstore::Options sls{.name = "bench", .endpoint = "127.0.0.1:" + std::to_string(e->sink.port()),
                          .access_key_id = "id", .access_key_secret = "secret", .source = "10.0.0.1"};
    e->project = std::move(*logstore::NewProject(sls));
    sink_env = e;
    return e;
  }();
  return *env;
}

// Stops the producer's threads before the process exits: a sender still signing a request
// while exit runs the crypto library's cleanup would crash there.
void CloseSinkEnv() {
  if (sink_env != nullptr) sink_env->project.reset();
}

// The Kafka side: the mock cluster holding the data set, produced once.
struct Env {
  std::unique_ptr<kafka::MockCluster> cluster;
  std::atomic<int> groups{0};
};

Env& GetEnv() {
  static Env* env = [] {
    GetSinkEnv();
    auto* e = new Env();
    e->cluster = std::move(*kafka::MockCluster::Create(1));
    (void)e->cluster->CreateTopic(kTopic, kPartitions);
    auto producer = kafka::TestProducer::Create(
        e->cluster->bootstraps(), {{"linger.ms", "100"}, {"batch.num.messages", "10000"}});
    for (int i = 0; i < kMessages; ++i) (void)(*producer)->Produce(kTopic, Event(i), i % kPartitions);
    if (!(*producer)->Flush(std::chrono::seconds(120)).ok()) std::abort();
    return e;
  }();
  return *env;
}

Status ProjectSink(const logstore::RecordContents& fields, uint32_t time, logstore::Delivery delivery) {
  return GetSinkEnv().project->Insert(login::kLoginRecordStore, login::kLoginRecordTopic, fields, {time},
                                      delivery);
}

Status NullSink(const logstore::RecordContents&, uint32_t, logstore::Delivery) { return Status::Ok(); }

// Waits until the log-service side has acknowledged every message, so that no delivery
// outlives the consumer.
void WaitAcknowledged(kafka::Consumer& consumer) {
  GetSinkEnv().project->producer().Flush();
  while (consumer.Backlog().unfinished > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Prefetch 1: the runner's own sizing; 2: the ceiling's (1M messages / 1 GiB).
kafka::ConsumerOptions Options(int64_t prefetch) {
  kafka::ConsumerOptions o;
  if (prefetch == 2) {
    o.properties = {{"queued.min.messages", "1000000"}, {"queued.max.messages.kbytes", "1048576"}};
  }
  return o;
}

// CPU seconds used so far by this process's threads whose name starts with `prefix`.
double ThreadCpuSeconds(std::string_view prefix) {
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    total += (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

std::string NewGroup() { return "bench-" + std::to_string(GetEnv().groups.fetch_add(1)); }

// One measured stretch of a benchmark iteration: its wall time, and how busy the
// librdkafka broker threads, our dispatcher and our finisher were meanwhile (CPU time /
// wall time).
class Stretch {
 public:
  Stretch()
      : start_(Clock::now()),
        broker_(ThreadCpuSeconds("rdk:broker")),
        dispatch_(ThreadCpuSeconds("kafka-dispatch")),
        finish_(ThreadCpuSeconds("kafka-finish")) {}
  // Sets the iteration time and the busy counters (the runner's only if it ran).
  void End(benchmark::State& state) const {
    const double wall = std::chrono::duration<double>(Clock::now() - start_).count();
    state.counters["broker_busy"] = (ThreadCpuSeconds("rdk:broker") - broker_) / wall;
    const double dispatch = ThreadCpuSeconds("kafka-dispatch") - dispatch_;
    if (dispatch > 0) state.counters["dispatch_busy"] = dispatch / wall;
    const double finish = ThreadCpuSeconds("kafka-finish") - finish_;
    if (finish > 0) state.counters["finish_busy"] = finish / wall;
    state.SetIterationTime(wall);
  }

 private:
  Clock::time_point start_;
  double broker_, dispatch_, finish_;
};

void BM_CeilingBareConsumer(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    char err[512];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"bootstrap.servers", env.cluster->bootstraps()}, {"group.id", NewGroup()},
             {"enable.auto.offset.store", "false"}, {"auto.offset.reset", "earliest"},
             {"queued.min.messages", "1000000"}, {"queued.max.messages.kbytes", "1048576"}}) {
      rd_kafka_conf_set(conf, k.c_str(), v.c_str(), err, sizeof err);
    }
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
    rd_kafka_poll_set_consumer(rk);
    rd_kafka_topic_partition_list_t* topics = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(topics, kTopic, RD_KAFKA_PARTITION_UA);
    rd_kafka_subscribe(rk, topics);
    rd_kafka_topic_partition_list_destroy(topics);
    int64_t n = 0;
    std::optional<Stretch> stretch;
    while (n < kMessages) {
      rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        if (n++ == 0) stretch.emplace();
        rd_kafka_offset_store(m->rkt, m->partition, m->offset);
      }
      rd_kafka_message_destroy(m);
    }
    stretch->End(state);
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CeilingBareConsumer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    login::LoginRecorder recorder(state.range(1) == 1 ? login::RecordSink(ProjectSink) : NullSink);
    StopContext ctx;
    kafka::Options config{.brokers = {env.cluster->bootstraps()}, .group_id = NewGroup(), .topic = {kTopic}};
    auto consumer = kafka::RunNewConsumer(
        ctx, config, [&](const kafka::Message& m) { return recorder.Handle(m); }, state.range(0),
        Options(state.range(2)));
    if (!consumer.has_value()) std::abort();
    while (recorder.counter() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const Stretch stretch;
    while (recorder.counter() < static_cast<uint64_t>(kMessages)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stretch.End(state);
    ctx.Cancel();
    if (state.range(1) == 1) WaitAcknowledged(**consumer);
    (void)(*consumer)->Close();
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
// Args: worker count; sink (1: the log-service producer, 0: none, to see the runner alone);
// prefetch sizing (see Options).
BENCHMARK(BM_Pipeline)
    ->ArgNames({"workers", "producer", "prefetch"})
    ->Args({static_cast<int64_t>(std::thread::hardware_concurrency()), 1, 1})
    ->Args({static_cast<int64_t>(std::thread::hardware_concurrency()), 1, 2})
    ->Args({4, 1, 1})
    ->Args({1, 1, 1})
    ->Args({static_cast<int64_t>(std::thread::hardware_concurrency()), 0, 1})
    ->Args({1, 0, 1})
    ->Args({1, 0, 2})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The runner alone: every message marked by a handler that does nothing else.
void BM_RunnerOnly(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    std::atomic<int64_t> handled{0};
    StopContext ctx;
    kafka::Options config{.brokers = {env.cluster->bootstraps()}, .group_id = NewGroup(), .topic = {kTopic}};
    auto consumer = kafka::RunNewConsumer(
        ctx, config,
        [&](const kafka::Message&) {
          handled.fetch_add(1, std::memory_order_relaxed);
          return kafka::HandlerResult{.mark = true};
        },
        state.range(0), Options(2));
    if (!consumer.has_value()) std::abort();
    while (handled.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const Stretch stretch;
    while (handled.load() < kMessages) std::this_thread::sleep_for(std::chrono::microseconds(100));
    stretch.End(state);
    ctx.Cancel();
    (void)(*consumer)->Close();
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(kMessages) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunnerOnly)->ArgName("workers")->Arg(1)->Arg(std::thread::hardware_concurrency())
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The hand-over alone: items through the slot pool to workers that do nothing.
void BM_SlotPoolHandOff(benchmark::State& state) {
  std::atomic<int64_t> done{0};
  kafka::SlotPool pool(
      static_cast<int>(state.range(0)),
      [&](std::span<void* const> items) { done.fetch_add(items.size(), std::memory_order_relaxed); },
      [](void*) {}, 256);
  void* const item = &done;
  for (auto _ : state) pool.Submit(std::span<void* const>(&item, 1));
  pool.WaitIdle();
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SlotPoolHandOff)->Arg(1)->Arg(4)->Arg(std::thread::hardware_concurrency())->UseRealTime();

void BM_BareDecode(benchmark::State& state) {
  const std::string value = Event(12345);
  login::LoginMsg msg;
  for (auto _ : state) {
    msg.Clear();
    benchmark::DoNotOptimize(login::DecodeLoginMsg(value, msg));
  }
}
BENCHMARK(BM_BareDecode);

// The least a simdjson decode of the event can do: already padded input, keys matched
// exactly, no check of skipped values, no trailing-text check. The floor under
// DecodeLoginMsg, which also folds key case, validates and copies into padding.
void BM_PlainSimdjsonDecode(benchmark::State& state) {
  const simdjson::padded_string value(Event(12345));
  simdjson::ondemand::parser parser;
  login::LoginMsg msg;
  for (auto _ : state) {
    msg.Clear();
    simdjson::ondemand::document doc = parser.iterate(value);
    for (auto field : doc.get_object()) {
      const std::string_view key = field.unescaped_key();
      simdjson::ondemand::value v = field.value();
      if (key == "userid") msg.user_id = static_cast<uint32_t>(uint64_t(v));
      else if (key == "appid") msg.app_id = static_cast<uint32_t>(uint64_t(v));
      else if (key == "channelid") msg.channel_id = static_cast<uint32_t>(uint64_t(v));
      else if (key == "version") msg.version = uint64_t(v);
      else if (key == "devicecode") msg.device_code = std::string_view(v);
      else if (key == "actiontime") msg.time = std::string_view(v);
      else if (key == "event") msg.event = int64_t(v);
      else if (key == "hallip") msg.hall_ip = std::string_view(v);
      else if (key == "hallid") msg.hall_id = static_cast<uint32_t>(uint64_t(v));
      else if (key == "hallport") msg.hall_port = static_cast<uint16_t>(uint64_t(v));
      else if (key == "ismingamelogin") msg.is_web_socket = bool(v);
    }
    benchmark::DoNotOptimize(msg);
  }
}
BENCHMARK(BM_PlainSimdjsonDecode);

// The whole handler (insert:1); and, to split its cost, with a sink that drops the record.
void BM_Handler(benchmark::State& state) {
  logging::SetLevel(0);  // also when run alone, before anything else set it
  if (state.range(0) == 1) GetSinkEnv();
  login::LoginRecorder recorder(state.range(0) == 1 ? login::RecordSink(ProjectSink) : NullSink);
  const std::string value = Event(12345);
  kafka::Message m{.topic = kTopic, .value = value};
  for (auto _ : state) benchmark::DoNotOptimize(recorder.Handle(m));
}
BENCHMARK(BM_Handler)->ArgName("insert")->Arg(1)->Arg(0);

// Insert alone: the record the handler builds for that event (taken from one handler
// call, already encoded), into the producer.
void BM_InsertLoginRecord(benchmark::State& state) {
  GetSinkEnv();
  logstore::RecordContents fields;
  uint32_t time = 0;
  login::LoginRecorder capture([&](const logstore::RecordContents& record, uint32_t t, logstore::Delivery) {
    for (const logstore::Content& c : record.Pairs()) fields.Add(c.key, c.value);
    time = t;
    return Status::Ok();
  });
  const std::string value = Event(12345);
  (void)capture.Handle(kafka::Message{.topic = kTopic, .value = value});
  if (fields.wire().empty()) return state.SkipWithError("the handler recorded nothing");
  for (auto _ : state) benchmark::DoNotOptimize(ProjectSink(fields, time, {}));
}
BENCHMARK(BM_InsertLoginRecord);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CloseSinkEnv();
  return 0;
}
