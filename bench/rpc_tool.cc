// RPC throughput and latency on loopback: servers and a load generator.
//
//   rpc_tool serve rivet|raw [--port P] [--threads N]
//       rivet: our server with the methods Echo (non-blocking) and PoolEcho
//       (on the blocking-work pool); raw: the ceiling of framed request/reply
//       over TCP, an epoll frame-echo server on N threads. Prints
//       "listening on HOST:PORT" and serves until killed.
//   rpc_tool load --addr A --kind hb|echo|poolecho --conns C --depth D [--seconds S] [--threads T]
//       C connections, each keeping D calls in flight; prints one line:
//       "kind conns depth calls_per_s p50_us p99_us".
// bench/rpc/run.sh runs every combination with server and load on disjoint cores.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pb/pb.h"
#include "rivet/dispatch.h"
#include "rivet/server.h"

using Clock = std::chrono::steady_clock;

namespace {

// The scan starts at index 2, after the mode. A flag without a following value is ignored and the
// fallback is returned; the first match wins.
std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Reads errno through perror, so it must directly follow the failed call. It ends the whole
// process, not just the calling worker.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// ---- wire helpers (frames by hand; the load side shares no rivet code) ----

void PutVarint(std::string& out, uint64_t v) {
  // Low seven bits go first, with the high bit set while more bytes follow: 300 is written as AC
  // 02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void PutBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t GetBE32(const char* p) {
  // Read as unsigned bytes, since a signed char of 0x80 or more would sign-extend into the higher
  // bytes.
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// Appends one request frame: header {Service, Method, Seq, Type} and `body`.
void AppendFrame(std::string& out, const std::string& service, const std::string& method,
                 uint64_t seq, uint32_t type, const std::string& body) {
  // The header is built first because its size goes into the prefix. A heartbeat with seq 1 gives
  // the four bytes 28 01 30 09, so the frame's total is 16.
  std::string h;
  if (!service.empty()) {
    // Each tag byte is the field number times eight plus the wire type: 0x0A is field 1 and 0x12
    // field 2, both length-delimited; 0x28 is field 5 and 0x30 field 6, both varints.
    h.push_back(0x0A);
    PutVarint(h, service.size());
    h += service;
  }
  if (!method.empty()) {
    h.push_back(0x12);
    PutVarint(h, method.size());
    h += method;
  }
  h.push_back(0x28);
  PutVarint(h, seq);
  h.push_back(0x30);
  PutVarint(h, type);
  char prefix[12] = {'\xAC', '\xDF', 0, 0};
  // The total covers the 12-byte prefix too. Both the raw server and the load side step from frame
  // to frame by this number, so they depend on it.
  PutBE32(prefix + 4, static_cast<uint32_t>(12 + h.size() + body.size()));
  PutBE32(prefix + 8, static_cast<uint32_t>(h.size()));
  out.append(prefix, 12);
  out += h;
  out += body;
}

// The Seq of a header (field 5), 0 when absent.
uint64_t HeaderSeq(const char* p, size_t n) {
  size_t i = 0;
  auto varint = [&](uint64_t& v) {
    v = 0;
    // Stops at the end of the input or after 64 bits, so a truncated number yields the bits read
    // so far rather than a read past the end.
    for (int s = 0; i < n && s < 64; s += 7) {
      uint8_t b = static_cast<uint8_t>(p[i++]);
      v |= uint64_t(b & 0x7F) << s;
      if (b < 0x80) return;
    }
  };
  while (i < n) {
    uint64_t key, v;
    varint(key);
    // The low three bits of the key are the wire type and the others the field number: 0x28 is
    // type 0, field 5.
    if ((key & 7) == 0) {
      varint(v);
      if ((key >> 3) == 5) return v;
    } else if ((key & 7) == 2) {
      varint(v);
      // Strings and the like are stepped over by their length, so Seq is found wherever it stands
      // among them.
      i += v;
    } else {
      // Fixed-width fields are not skipped; meeting one ends the search with 0.
      return 0;
    }
  }
  return 0;
}

// Without this Nagle's algorithm may hold back a small frame until earlier data is acknowledged,
// and that wait would show up as latency.
void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// A write may take just part of the data, so it goes on from where the last one stopped. False
// means an error other than an interrupt or a full send buffer.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Arises on the raw server's non-blocking sockets; the load side's sockets block in write
      // instead.
      if (errno == EAGAIN) {  // Rare: the peer's window is full; wait a little.
        std::this_thread::yield();
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// ---- raw frame-echo server: epoll, N threads, one write per read ----

struct RawConn {
  int fd;
  std::string in;
};

// A connection is registered with one epoll instance and each instance has one worker, so the
// connection's state needs no lock.
void RawWorker(int ep) {
  std::vector<epoll_event> events(256);
  std::vector<char> buf(64 * 1024);
  while (true) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<RawConn*>(events[i].data.ptr);
      // One read per event is enough: epoll is level-triggered here, so data beyond the 64 KiB
      // buffer raises another event.
      ssize_t r = ::read(c->fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        ::close(c->fd);
        // Closing the descriptor also takes it out of the epoll set, so no later event carries the
        // pointer freed here.
        delete c;
        continue;
      }
      c->in.append(buf.data(), static_cast<size_t>(r));
      // Echo every whole frame, all of them in one write.
      size_t whole = 0;
      // Counts whole frames without copying: with 40 bytes buffered and frames of 16, whole ends
      // at 32 and 8 bytes wait for the next read.
      while (c->in.size() - whole >= 12) {
        uint32_t total = GetBE32(c->in.data() + whole + 4);
        // A total below 12 is not a valid frame, and a total of 0 would keep this loop from ever
        // advancing.
        if (total < 12 || c->in.size() - whole < total) break;
        whole += total;
      }
      if (whole > 0) {
        WriteAll(c->fd, c->in.data(), whole);
        c->in.erase(0, whole);
      }
    }
  }
}

int Listen(int port, std::string* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets a restarted server bind its port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("bind");
  if (::listen(fd, 4096) != 0) Die("listen");
  socklen_t len = sizeof(a);
  // With port 0 the system picks the number, so the real one has to be read back after bind.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  return fd;
}

int ServeRaw(int port, int threads) {
  std::string bound;
  int lfd = Listen(port, &bound);
  std::vector<int> eps;
  for (int i = 0; i < threads; ++i) {
    eps.push_back(epoll_create1(0));
    // Detached because neither the workers nor the accept loop below ever return.
    std::thread(RawWorker, eps.back()).detach();
  }
  std::printf("listening on %s\n", bound.c_str());
  std::fflush(stdout);
  for (size_t next = 0;; ++next) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    SetNoDelay(fd);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // From the epoll_ctl call on, the worker may read or delete this object at any moment, so the
    // accept loop does not touch it again.
    ev.data.ptr = new RawConn{fd, {}};
    // Connections are dealt out in turn: with seven workers, the first and the eighth accepted
    // share one.
    epoll_ctl(eps[next % eps.size()], EPOLL_CTL_ADD, fd, &ev);
  }
}

// ---- rivet server ----

int ServeRivet(int port) {
  using namespace rampart;
  // Both methods share this handler, so the difference between their figures is the cost of the
  // dispatch mode and not of the work.
  auto echo = [](const rivet::RequestContext&, const pb::IPDisable& req, pb::IPDisable* rep) {
    rep->SetIP(req.GetIP());
    return Status::Ok();
  };
  rivet::Receiver r;
  r.methods.push_back(
      rivet::MakeMethod<pb::IPDisable, pb::IPDisable>("Echo", echo, rivet::Blocking::kNonBlocking));
  r.methods.push_back(
      rivet::MakeMethod<pb::IPDisable, pb::IPDisable>("PoolEcho", echo, rivet::Blocking::kMayBlock));
  auto server = rivet::NewServer("bench", std::nullopt);
  if (!server.has_value()) return 1;
  if (!(*server)->Register(std::move(r), {}).ok()) return 1;
  // Serve blocks, so it gets its own thread. If it returns, for example because the port is taken,
  // the process exits from there; that is also what ends the wait for the address below.
  std::thread serve([&] {
    Status s = (*server)->Serve("tcp", "127.0.0.1:" + std::to_string(port));
    std::fprintf(stderr, "serve: %s\n", s.message().c_str());
    std::exit(1);
  });
  while ((*server)->ListenAddr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("listening on %s\n", (*server)->ListenAddr().c_str());
  std::fflush(stdout);
  serve.join();
  return 0;
}

// ---- load generator ----

struct Histogram {
  static constexpr size_t kBuckets = 200000;  // 0.1 us each, up to 20 ms; beyond: last.
  // Plain integers suffice: each worker fills a histogram of its own, and they are merged once the
  // threads have ended.
  std::vector<uint64_t> counts = std::vector<uint64_t>(kBuckets, 0);
  uint64_t total = 0;
  void Add(Clock::duration d) {
    auto tenth_us = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
    // Negative durations go to bucket 0 and those of 20 ms or more to the last, so the index stays
    // in range.
    counts[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(tenth_us, 0)), kBuckets - 1)]++;
    total++;
  }
  void Merge(const Histogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts[i] += o.counts[i];
    total += o.total;
  }
  // Returns the lower edge of the first bucket where the running count exceeds p times the total:
  // for four samples and p = 0.5 that is the third. An empty histogram gives 20000.0.
  double PercentileUs(double p) const {
    uint64_t want = static_cast<uint64_t>(p * static_cast<double>(total));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen > want) return static_cast<double>(i) / 10.0;
    }
    return static_cast<double>(kBuckets) / 10.0;
  }
};

// Shared by all workers through a reference and not changed after they start, so Load must keep it
// until they are joined.
struct LoadPlan {
  std::string host;
  int port;
  std::string kind;
  int depth;
  Clock::time_point measure_from, stop_at;
};

int Dial(const LoadPlan& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port));
  // Takes a numeric IPv4 address; host names are not resolved.
  inet_pton(AF_INET, s.host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("connect");
  SetNoDelay(fd);
  return fd;
}

void AppendCall(std::string& out, const std::string& kind, uint64_t seq) {
  // Encoded once, on the first call from whichever worker gets there; the language makes that
  // initialisation thread-safe.
  static const std::string body = [] {
    rampart::pb::IPDisable m;
    m.SetIP("10.0.0.1");
    return m.Marshal();
  }();
  if (kind == "hb") {
    AppendFrame(out, "", "", seq, 9, "");
  } else {
    // Any kind other than hb and echo ends up calling PoolEcho.
    AppendFrame(out, "bench", kind == "echo" ? "Echo" : "PoolEcho", seq, 11, body);
  }
}

// A closed loop: each reply read is answered with a new request, so every connection stays at the
// given depth and the rate follows the server's speed.
void LoadWorker(const LoadPlan& plan, int conns, Histogram* hist, uint64_t* calls) {
  struct Conn {
    int fd;
    uint64_t next_seq = 1;
    std::vector<Clock::time_point> sent;  // Indexed by seq % ring.
    std::string in;
  };
  // A slot is used again after 1024 further calls on the connection (seq 1025 shares slot 1), so a
  // reply must arrive before then for its latency to be right. The depth must therefore stay
  // within 1024.
  const size_t ring = 1024;
  int ep = epoll_create1(0);
  // Sized up front and never grown, because epoll holds pointers to the elements.
  std::vector<Conn> cs(static_cast<size_t>(conns));
  std::string out;
  for (Conn& c : cs) {
    c.fd = Dial(plan);
    c.sent.resize(ring);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    out.clear();
    auto now = Clock::now();
    for (int i = 0; i < plan.depth; ++i) {
      c.sent[c.next_seq % ring] = now;
      AppendCall(out, plan.kind, c.next_seq++);
    }
    WriteAll(c.fd, out.data(), out.size());
  }
  std::vector<epoll_event> events(256);
  std::vector<char> buf(256 * 1024);
  uint64_t done = 0;
  while (true) {
    // The timeout lets the worker notice the stop time even when no replies come.
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    // One clock reading serves the whole batch, as the arrival time of its replies and the send
    // time of the requests they trigger. Time spent working through the batch thus counts towards
    // the next calls' latency.
    auto now = Clock::now();
    if (now >= plan.stop_at) break;
    bool measuring = now >= plan.measure_from;
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      ssize_t r = ::read(c.fd, buf.data(), buf.size());
      if (r <= 0) Die("read");
      c.in.append(buf.data(), static_cast<size_t>(r));
      size_t pos = 0;
      out.clear();
      while (c.in.size() - pos >= 12) {
        uint32_t total = GetBE32(c.in.data() + pos + 4);
        // An incomplete frame stays in the buffer until a later read brings the rest.
        if (c.in.size() - pos < total) break;
        uint32_t hlen = GetBE32(c.in.data() + pos + 8);
        uint64_t seq = HeaderSeq(c.in.data() + pos + 12, hlen);
        if (measuring) {
          // Replies are matched by Seq and not by order, since calls on a connection may finish
          // out of order.
          hist->Add(now - c.sent[seq % ring]);
          ++done;
        }
        pos += total;
        c.sent[c.next_seq % ring] = now;
        AppendCall(out, plan.kind, c.next_seq++);
      }
      // Erases all handled frames at once, which moves the leftover bytes a single time per read.
      c.in.erase(0, pos);
      if (!out.empty()) WriteAll(c.fd, out.data(), out.size());
    }
  }
  *calls = done;
  for (Conn& c : cs) ::close(c.fd);
  ::close(ep);
}

int Load(int argc, char** argv) {
  std::string addr = Arg(argc, argv, "--addr", "127.0.0.1:9000");
  LoadPlan plan;
  plan.host = addr.substr(0, addr.find(':'));
  plan.port = std::atoi(addr.substr(addr.find(':') + 1).c_str());
  plan.kind = Arg(argc, argv, "--kind", "echo");
  plan.depth = std::atoi(Arg(argc, argv, "--depth", "1").c_str());
  int conns = std::atoi(Arg(argc, argv, "--conns", "1").c_str());
  double seconds = std::atof(Arg(argc, argv, "--seconds", "3").c_str());
  // Never more threads than connections, so each worker has at least one to drive.
  int threads = std::min(conns, std::atoi(Arg(argc, argv, "--threads", "8").c_str()));
  auto start = Clock::now();
  plan.measure_from = start + std::chrono::milliseconds(500);
  plan.stop_at = plan.measure_from + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));

  // Sized before the threads start: each worker writes through pointers to its own elements, which
  // must not move.
  std::vector<Histogram> hists(static_cast<size_t>(threads));
  std::vector<uint64_t> calls(static_cast<size_t>(threads), 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first workers: 10 connections on 4 threads are split 3, 3, 2, 2.
    int mine = conns / threads + (t < conns % threads ? 1 : 0);
    ts.emplace_back(LoadWorker, std::cref(plan), mine, &hists[static_cast<size_t>(t)],
                    &calls[static_cast<size_t>(t)]);
  }
  // Only after the joins may the histograms and counts be read, as they are not synchronised.
  for (auto& t : ts) t.join();
  Histogram all;
  uint64_t total = 0;
  for (size_t t = 0; t < hists.size(); ++t) {
    all.Merge(hists[t]);
    total += calls[t];
  }
  std::printf("%s %d %d %.0f %.1f %.1f\n", plan.kind.c_str(), conns, plan.depth,
              static_cast<double>(total) / seconds, all.PercentileUs(0.50), all.PercentileUs(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rpc_tool serve rivet|raw [--port P] [--threads N] | load ...\n");
    return 64;
  }
  std::string mode = argv[1];
  // A serve without a known kind falls through to the unknown-mode message below.
  if (mode == "serve" && argc >= 3) {
    int port = std::atoi(Arg(argc, argv, "--port", "0").c_str());
    std::string kind = argv[2];
    if (kind == "rivet") return ServeRivet(port);
    if (kind == "raw") return ServeRaw(port, std::atoi(Arg(argc, argv, "--threads", "7").c_str()));
  }
  if (mode == "load") return Load(argc, argv);
  std::fprintf(stderr, "unknown mode\n");
  return 64;
}
