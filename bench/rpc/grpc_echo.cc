// The gRPC C++ anchor of the RPC benchmark: a unary echo server and a load
// generator with the same shape as rpc_tool's (connections x calls in flight).
//   grpc_echo serve [--api callback|async] [--threads N]   prints "listening on ADDR"
//   grpc_echo load --addr A --conns C --depth D [--seconds S] [--client callback|sync]
//       prints "echo C D calls_per_s p50_us p99_us"
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo.grpc.pb.h"

using Clock = std::chrono::steady_clock;

namespace {

// Starts at index 2 because argv[1] is the mode. A flag in last place has no value after it and is
// ignored, so the fallback is used; of repeated flags the first wins.
std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

// Answers directly in the library's callback. The default reactor belongs to the call's context,
// so nothing is allocated or freed here, and the reply has to be filled before Finish starts
// sending it.
class CallbackEcho final : public benchecho::Echo::CallbackService {
  grpc::ServerUnaryReactor* Call(grpc::CallbackServerContext* ctx, const benchecho::Text* req,
                                 benchecho::Text* rep) override {
    rep->set_text(req->text());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// The completion-queue API: one queue and thread per core, each call a small
// state machine.
class AsyncEcho {
 public:
  // One heap object per call, whose address is the completion-queue tag. It sees two events: the
  // first says a request has arrived, the second that the reply is out, and then it deletes
  // itself.
  struct CallData {
    CallData(benchecho::Echo::AsyncService* s, grpc::ServerCompletionQueue* cq)
        : service(s), cq(cq), responder(&ctx) {
      // gRPC fills ctx, req and responder later, when a call comes in, so the object must stay at
      // the same address until its tag returns from the queue.
      service->RequestCall(&ctx, &req, &responder, cq, cq, this);
    }
    void Proceed(bool ok) {
      if (!finished && ok) {
        // Posts a replacement before answering, so the number of calls waiting on this queue does
        // not shrink as requests arrive.
        new CallData(service, cq);
        rep.set_text(req.text());
        // A plain bool is enough: Serve gives each queue a single thread, so both events of a call
        // are handled on the same one.
        finished = true;
        responder.Finish(rep, grpc::Status::OK, this);
      } else {
        // Reached after the reply has completed, or when ok is false, for example because the
        // queue shut down before a call came.
        delete this;
      }
    }
    benchecho::Echo::AsyncService* service;
    grpc::ServerCompletionQueue* cq;
    grpc::ServerContext ctx;
    benchecho::Text req, rep;
    grpc::ServerAsyncResponseWriter<benchecho::Text> responder;
    bool finished = false;
  };
};

int Serve(int argc, char** argv) {
  std::string api = Arg(argc, argv, "--api", "callback");
  // Has an effect just with the async API, where it sets the number of queues and threads. The
  // callback API runs on gRPC's own threads.
  int threads = std::atoi(Arg(argc, argv, "--threads", "7").c_str());
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose. The chosen number is stored in port by BuildAndStart, so it can
  // be printed only after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  CallbackEcho callback;
  benchecho::Echo::AsyncService async;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs;
  if (api == "async") {
    builder.RegisterService(&async);
    // Queues have to be added to the builder before the server is built.
    for (int i = 0; i < threads; ++i) cqs.push_back(builder.AddCompletionQueue());
  } else {
    builder.RegisterService(&callback);
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("listening on 127.0.0.1:%d\n", port);
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for this line
  // would not see it.
  std::fflush(stdout);
  std::vector<std::thread> ts;
  for (auto& cq : cqs) {
    ts.emplace_back([&async, q = cq.get()] {
      // Each queue starts with 64 calls posted; seven threads make 448 requests that can be
      // accepted before a replacement is needed.
      for (int i = 0; i < 64; ++i) new AsyncEcho::CallData(&async, q);
      void* tag;
      bool ok;
      while (q->Next(&tag, &ok)) static_cast<AsyncEcho::CallData*>(tag)->Proceed(ok);
    });
  }
  server->Wait();
  return 0;
}

struct Histogram {
  static constexpr size_t kBuckets = 200000;  // 0.1 us each, up to 20 ms.
  std::vector<std::atomic<uint64_t>> counts = std::vector<std::atomic<uint64_t>>(kBuckets);
  std::atomic<uint64_t> total{0};
  void Add(Clock::duration d) {
    // Converts to tenths of a microsecond: 123456 ns falls in bucket 1234, which is read back as
    // 123.4 us.
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
    // Clamped at both ends: 25 ms would be bucket 250000 and lands in 199999. The counters are
    // atomic because completions on several threads add to one histogram.
    counts[std::min<size_t>(static_cast<size_t>(std::max<int64_t>(t, 0)), kBuckets - 1)]
        .fetch_add(1, std::memory_order_relaxed);
    total.fetch_add(1, std::memory_order_relaxed);
  }
  // Walks up until the running count exceeds p times the total and returns that bucket's lower
  // edge. With 1000 samples and p = 0.5 it stops at the 501st. With no samples the count never
  // exceeds zero, so the result is 20000.0.
  double PercentileUs(double p) const {
    uint64_t want = static_cast<uint64_t>(p * static_cast<double>(total.load()));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i].load();
      if (seen > want) return static_cast<double>(i) / 10.0;
    }
    return static_cast<double>(kBuckets) / 10.0;
  }
};

// One call in flight at a time, reissued again and again. gRPC holds pointers to its members
// during a call, so slots are kept behind unique_ptr and do not move when the vector grows.
struct Slot {
  benchecho::Echo::Stub* stub;
  std::unique_ptr<grpc::ClientContext> ctx;
  benchecho::Text req, rep;
  Clock::time_point sent;
};

int Load(int argc, char** argv) {
  std::string addr = Arg(argc, argv, "--addr", "127.0.0.1:50051");
  int conns = std::atoi(Arg(argc, argv, "--conns", "1").c_str());
  int depth = std::atoi(Arg(argc, argv, "--depth", "1").c_str());
  double seconds = std::atof(Arg(argc, argv, "--seconds", "3").c_str());
  // Half a second of warm-up is left out of the figures; the measured window then lasts exactly
  // the requested seconds.
  auto measure_from = Clock::now() + std::chrono::milliseconds(500);
  auto stop_at = measure_from + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));

  std::vector<std::unique_ptr<benchecho::Echo::Stub>> stubs;
  for (int i = 0; i < conns; ++i) {
    grpc::ChannelArguments args;
    // Channels with equal target and arguments would otherwise share a subchannel from the global
    // pool, and with it one connection, so --conns would have no effect.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // One connection per channel.
    stubs.push_back(benchecho::Echo::NewStub(
        grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
  }
  Histogram hist;
  std::atomic<uint64_t> done{0};
  if (Arg(argc, argv, "--client", "callback") == "sync") {
    // One thread per call in flight, blocking calls on its connection's stub.
    std::vector<std::thread> ts;
    for (int c = 0; c < conns; ++c) {
      for (int d = 0; d < depth; ++d) {
        ts.emplace_back([&, stub = stubs[static_cast<size_t>(c)].get()] {
          benchecho::Text req, rep;
          req.set_text("10.0.0.1");
          while (true) {
            grpc::ClientContext ctx;
            auto sent = Clock::now();
            grpc::Status st = stub->Call(&ctx, req, &rep);
            auto now = Clock::now();
            if (!st.ok() || now >= stop_at) return;
            // The end of a call decides whether it counts, so one sent during warm-up and finished
            // inside the window is included.
            if (now >= measure_from) {
              hist.Add(now - sent);
              done.fetch_add(1, std::memory_order_relaxed);
            }
          }
        });
      }
    }
    for (auto& t : ts) t.join();
    std::printf("echo %d %d %.0f %.1f %.1f\n", conns, depth,
                static_cast<double>(done.load()) / seconds, hist.PercentileUs(0.5),
                hist.PercentileUs(0.99));
    return 0;
  }
  std::atomic<int> outstanding{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Slot>> slots;
  // A std::function, because the completion callback has to name it to start the next call. It is
  // captured by reference, as are the histogram and counters, so they must outlive the callbacks.
  std::function<void(Slot*)> issue = [&](Slot* s) {
    // A ClientContext serves a single call, so each round needs a new one.
    s->ctx = std::make_unique<grpc::ClientContext>();
    s->sent = Clock::now();
    s->stub->async()->Call(s->ctx.get(), &s->req, &s->rep, [&, s](grpc::Status st) {
      auto now = Clock::now();
      if (st.ok() && now >= measure_from && now < stop_at) {
        hist.Add(now - s->sent);
        done.fetch_add(1, std::memory_order_relaxed);
      }
      if (st.ok() && now < stop_at) {
        // Reissuing from the callback keeps the depth constant. The slot still counts as
        // outstanding, hence the return before the decrement.
        issue(s);
        return;
      }
      if (outstanding.fetch_sub(1) == 1) {
        // Taking the mutex keeps the notification from falling between the waiter's check of the
        // count and its going to sleep.
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    });
  };
  for (int c = 0; c < conns; ++c) {
    for (int d = 0; d < depth; ++d) {
      auto s = std::make_unique<Slot>();
      s->stub = stubs[static_cast<size_t>(c)].get();
      s->req.set_text("10.0.0.1");
      slots.push_back(std::move(s));
    }
  }
  // Set before the first call is issued, since a callback may decrement it at once.
  outstanding = static_cast<int>(slots.size());
  for (auto& s : slots) issue(s.get());
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outstanding.load() == 0; });
  // Calls counted inside the window divided by its length; the warm-up is in neither number.
  std::printf("echo %d %d %.0f %.1f %.1f\n", conns, depth,
              static_cast<double>(done.load()) / seconds, hist.PercentileUs(0.5),
              hist.PercentileUs(0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return Serve(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "load") == 0) return Load(argc, argv);
  std::fprintf(stderr, "usage: grpc_echo serve|load ...\n");
  return 64;
}
