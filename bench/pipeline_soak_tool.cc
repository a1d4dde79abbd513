// Soak of the login pipeline: produces login events into the mock cluster at a steady
// rate (paused while the consumer is more than 60k messages behind) while the runner
// and recorder consume them into the log-service producer (which sends to a discarding
// sink), for a given time; prints progress and resident memory every 10 s and the peak
// at the end.
//
//   build/<tree>/bench/pipeline_soak_tool [seconds=600] [msgs_per_second=100000] [workers=cores]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "login/login_recorder.h"
#include "kafka/consumer.h"
#include "kafka/mock_cluster.h"
#include "logging/logger.h"
#include "logstore/project.h"
#include "pipeline_common.h"

namespace {

using namespace rampart;
using Clock = std::chrono::steady_clock;

// "VmRSS" or "VmHWM" of this process, in MiB.
long StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1)) / 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int rate = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int workers = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
  logging::SetLevel(0);
  constexpr int kPartitions = 8;
  constexpr int64_t kMaxBacklog = 60'000;
  auto cluster = std::move(*kafka::MockCluster::Create(1));
  (void)cluster->CreateTopic("logins", kPartitions);
  bench::DiscardSink sink;
  logstore::Options sls{.name = "soak", .endpoint = "127.0.0.1:" + std::to_string(sink.port()),
                        .access_key_id = "id", .access_key_secret = "secret", .source = "10.0.0.1"};
  auto project = std::move(*logstore::NewProject(sls));
  login::LoginRecorder recorder(
      [&](const logstore::RecordContents& fields, uint32_t time, logstore::Delivery delivery) {
        return project->Insert(login::kLoginRecordStore, login::kLoginRecordTopic, fields, {time},
                               delivery);
      });

  std::atomic<bool> done{false};
  std::atomic<int64_t> produced{0};
  std::thread producer_thread([&] {
    auto producer = std::move(*kafka::TestProducer::Create(
        cluster->bootstraps(), {{"linger.ms", "20"}, {"batch.num.messages", "10000"}}));
    auto start = Clock::now();
    for (int64_t i = 0; !done.load(); ++i) {
      auto due = start + std::chrono::microseconds(i * 1'000'000 / rate);
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      // The mock keeps about 5 MiB per partition; a consumer further behind than that
      // would find its data gone. Hold the backlog well inside it.
      while (i - static_cast<int64_t>(recorder.counter()) > kMaxBacklog && !done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        start += std::chrono::milliseconds(1);
      }
      (void)producer->Produce("logins", bench::Event(static_cast<int>(i % 1'000'000)),
                              static_cast<int32_t>(i % kPartitions));
      produced.store(i + 1, std::memory_order_relaxed);
    }
    (void)producer->Flush(std::chrono::seconds(30));
  });

  StopContext ctx;
  kafka::Options config{.brokers = {cluster->bootstraps()}, .group_id = "soak", .topic = {"logins"}};
  auto consumer = kafka::RunNewConsumer(
      ctx, config, [&](const kafka::Message& m) { return recorder.Handle(m); }, workers);
  if (!consumer.has_value()) {
    std::fprintf(stderr, "%s\n", consumer.error().message().c_str());
    return 2;
  }
  uint64_t previous = 0;
  for (int t = 10; t <= seconds; t += 10) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    uint64_t handled = recorder.counter();
    auto stats = project->producer().Stats();
    std::printf("t=%4ds produced=%lld handled=%llu (%llu/s) sent=%llu rss=%ldMiB hwm=%ldMiB\n", t,
                static_cast<long long>(produced.load()), static_cast<unsigned long long>(handled),
                static_cast<unsigned long long>((handled - previous) / 10),
                static_cast<unsigned long long>(stats.records_sent), StatusMiB("VmRSS"),
                StatusMiB("VmHWM"));
    std::fflush(stdout);
    previous = handled;
  }
  done.store(true);
  producer_thread.join();
  ctx.Cancel();
  (void)(*consumer)->Close();
  project->CloseProducer();
  std::printf("peak resident memory: %ld MiB\n", StatusMiB("VmHWM"));
  return 0;
}
