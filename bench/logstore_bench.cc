// Insert throughput of the log-service producer: records shaped like a login record (ten short
// fields) from several threads into a producer that sends to a local sink which accepts and
// discards PutLogs. Reports records/s, process CPU per record, the LZ4 ratio, the longest
// Insert call and the peak resident memory against the 100 MiB budget.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logstore/project.h"

namespace {

using rampart::logstore::Content;
using Clock = std::chrono::steady_clock;

// Accepts HTTP/1.1 requests on 127.0.0.1 and answers each with an empty 200.
class DiscardSink {
 public:
  explicit DiscardSink(int delay_ms) : delay_ms_(delay_ms) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 so that the kernel picks a free one; getsockname after bind tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 128);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body because AcceptLoop uses conns_ and workers_, which are declared after
    // acceptor_ and would not exist yet in the initializer list.
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // The order matters: shutting down the listening socket wakes the blocked accept, and the
  // acceptor is joined before conns_ and workers_ are walked, as no lock guards them. Shutting
  // down the connections then ends blocked reads, which the joins would otherwise wait on.
  ~DiscardSink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    acceptor_.join();
    for (int c : conns_) shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  uint64_t requests() const { return requests_.load(); }

 private:
  void AcceptLoop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conns_.push_back(c);
      workers_.emplace_back([this, c] { Serve(c); });
    }
  }

  // Serves one connection across many requests. Bytes collect in buf, a request is answered once
  // its head and body are complete, and bytes after it stay for the next round, so read runs only
  // when buf holds no full request.
  void Serve(int c) {
    std::string buf;
    char chunk[1 << 16];
    static constexpr char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nx-log-requestid: 000000000000000000000000\r\n\r\n";
    while (true) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t body = 0;
        std::string head = buf.substr(0, end);
        // Header names are case-insensitive, so a lowered copy of the head is searched. Without a
        // content-length the body counts as 0 bytes.
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto p = head.find("content-length:"); p != std::string::npos) body = std::stoul(head.substr(p + 15));
        // With the blank line found at 120 and a body of 300, 424 bytes are needed: 120 of head, 4
        // of separator, 300 of body.
        if (buf.size() >= end + 4 + body) {
          buf.erase(0, end + 4 + body);
          requests_.fetch_add(1);
          // Holds up this connection's thread alone: at 200 ms one connection gets at most 5
          // answers a second.
          if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
          // The terminating NUL is left off; it would land in front of the next reply on this
          // connection.
          if (write(c, kReply, sizeof kReply - 1) < 0) break;
          continue;
        }
      }
      ssize_t n = read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    close(c);
  }

  int delay_ms_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> requests_{0};
  std::thread acceptor_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// statm counts pages: 25,600 resident pages of 4,096 bytes are 100 MiB. An unreadable file gives
// 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}

// Covers the whole process, so the sink's and the sampler's threads count towards
// cpu_ns_per_record too.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// State of one run, created and deleted by thread 0. The other threads first touch it inside the
// timed loop, whose start waits for all threads, so the setup is complete by then.
struct Shared {
  std::unique_ptr<DiscardSink> sink;
  std::unique_ptr<rampart::logstore::Project> project;
  std::atomic<int64_t> max_insert_ns{0};
  std::atomic<int64_t> peak_rss{0};
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> slow_inserts{0};
  std::atomic<int64_t> voluntary_switches{0};    // the inserting threads' own
  std::atomic<int64_t> involuntary_switches{0};
  std::atomic<int64_t> minor_faults{0};
  std::atomic<bool> sampling{false};
  std::atomic<int> threads_done{0};
  std::thread sampler;
  double cpu_start = 0;
  int64_t rss_start = 0;
};
Shared* shared = nullptr;

void BM_InsertLoginRecords(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = new Shared;
    shared->sink = std::make_unique<DiscardSink>(static_cast<int>(state.range(0)));
    rampart::logstore::Options conf;
    conf.name = "bench-project";
    conf.endpoint = "127.0.0.1:" + std::to_string(shared->sink->port());
    conf.access_key_id = "id";
    conf.access_key_secret = "secret";
    conf.source = "10.0.0.8";
    shared->project = std::make_unique<rampart::logstore::Project>(conf);
    shared->rss_start = ResidentBytes();
    // Set before the sampler starts, since a sampler that saw false would exit at once.
    shared->sampling = true;
    shared->sampler = std::thread([] {
      while (shared->sampling) {
        int64_t r = ResidentBytes();
        int64_t cur = shared->peak_rss.load();
        while (r > cur && !shared->peak_rss.compare_exchange_weak(cur, r)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    shared->cpu_start = ProcessCpuSeconds();
  }
  // Ten short fields, values varying per record as logins do.
  std::string device = "A1B2C3D4E5F6-" + std::to_string(state.thread_index());
  std::string userid, time_text = "2026-03-01 08:05:09";
  Content fields[] = {{"hallip", "10.1.2.3"},  {"hallport", "7001"},      {"devicecode", device},
                      {"userid", userid},      {"gameid", "1024"},        {"event", "33"},
                      {"clientip", "1.2.3.4"}, {"clientver", "3.2.1"},    {"channel", "appstore"},
                      {"logintime", time_text}};
  // Kept per thread and merged after the loop, so that the threads do not contend on the shared
  // atomics between Insert calls.
  int64_t n = 0, local_max = 0, local_errors = 0, local_slow = 0;
  // A thread that waits (for a lock, for memory) gives up the CPU: a voluntary context
  // switch. Involuntary ones are the scheduler's pre-emption, not a wait of Insert.
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  for (auto _ : state) {
    // Steps of 8 plus the thread index keep ids distinct for up to eight threads: thread 3 at n =
    // 2 gives 1,000,019.
    userid = std::to_string(1'000'000 + n * 8 + state.thread_index());
    // Index 3 is the place of userid in the array above and has to follow any reordering there.
    fields[3].value = userid;
    auto t0 = Clock::now();
    rampart::Status s = shared->project->Insert("login_for_defense", "rampart", fields);
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    local_max = std::max(local_max, ns);
    if (ns > 1'000'000) ++local_slow;
    if (!s.ok()) ++local_errors;
    ++n;
  }
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  shared->voluntary_switches += after.ru_nvcsw - before.ru_nvcsw;
  shared->involuntary_switches += after.ru_nivcsw - before.ru_nivcsw;
  shared->minor_faults += after.ru_minflt - before.ru_minflt;
  int64_t cur = shared->max_insert_ns.load();
  // A failed exchange reloads cur: with local_max 900 and cur 500, another thread storing 1,200
  // first makes cur 1,200 and ends the loop.
  while (local_max > cur && !shared->max_insert_ns.compare_exchange_weak(cur, local_max)) {
  }
  shared->errors += local_errors;
  shared->slow_inserts += local_slow;
  // Has to stay the last use of shared in the other threads: once all are counted, thread 0 goes
  // on to delete it.
  shared->threads_done += 1;
  state.SetItemsProcessed(n);
  if (state.thread_index() == 0) {
    while (shared->threads_done.load() < state.threads()) std::this_thread::yield();
    double cpu = ProcessCpuSeconds() - shared->cpu_start;
    auto stats_before_close = shared->project->producer().Stats();
    auto t0 = Clock::now();
    shared->project->CloseProducer();
    double drain_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The sampler runs through the drain, so the peak includes it. It reads through shared and
    // must be joined before the delete.
    shared->sampling = false;
    shared->sampler.join();
    // Read again after the close to include the records sent during the drain.
    auto stats = shared->project->producer().Stats();
    double records = static_cast<double>(stats.records_sent);
    // Set by thread 0 alone, as the library sums counters over threads. For example, 8 CPU seconds
    // over 8,000,000 records give 1,000 ns.
    state.counters["cpu_ns_per_record"] = records > 0 ? cpu * 1e9 / records : 0;
    state.counters["lz4_ratio"] = stats.wire_bytes_sent > 0
                                      ? static_cast<double>(stats.raw_bytes_sent) / stats.wire_bytes_sent
                                      : 0;
    state.counters["raw_bytes_per_record"] = records > 0 ? stats.raw_bytes_sent / records : 0;
    state.counters["inserts_over_1ms"] = static_cast<double>(shared->slow_inserts.load());
    state.counters["max_insert_us"] = shared->max_insert_ns.load() / 1000.0;
    state.counters["insert_waits"] = static_cast<double>(shared->voluntary_switches.load());
    state.counters["preemptions"] = static_cast<double>(shared->involuntary_switches.load());
    state.counters["page_faults"] = static_cast<double>(shared->minor_faults.load());
    state.counters["peak_rss_MiB"] = shared->peak_rss.load() / 1048576.0;
    state.counters["rss_growth_MiB"] = (shared->peak_rss.load() - shared->rss_start) / 1048576.0;
    state.counters["queued_MiB_at_end"] = stats_before_close.bytes_in_use / 1048576.0;
    state.counters["drain_s"] = drain_s;
    state.counters["given_up"] = static_cast<double>(stats.records_given_up);
    state.counters["insert_errors"] = static_cast<double>(shared->errors.load());
    state.counters["requests"] = static_cast<double>(shared->sink->requests());
    // The project goes first because its producer sends to the sink.
    shared->project.reset();
    shared->sink.reset();
    delete shared;
    shared = nullptr;
  }
}

// Arg: the sink's delay per request in ms (0: as fast as loopback; 200: a slow service, so that
// the memory budget fills and Insert has to wait).
BENCHMARK(BM_InsertLoginRecords)->Arg(0)->Arg(200)->Threads(8)->Iterations(1'000'000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
