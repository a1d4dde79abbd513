// Server lifecycle over loopback TCP: address rules, registration, the accept
// back-off, pipelining, whole-frame replies under concurrency, Close.
#include "rivet/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/server_test_util.h"
#include "rivet/transport/socket/socket.h"
#include "testing/threads.h"
#include "testing/wait_for.h"

namespace rampart::rivet {
namespace {

using testing::TextMsg;
using namespace std::chrono_literals;

// Builds a receiver with one method that returns the request's text. `blocking` picks the thread:
// with the default, Dispatch runs the method on the connection's reader thread, while kMayBlock
// sends it to the work pool.
Receiver EchoReceiver(Blocking blocking = Blocking::kNonBlocking) {
  Receiver r;
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "Echo",
      [](const RequestContext&, const TextMsg& req, TextMsg* rep) {
        rep->text = req.text;
        return Status::Ok();
      },
      blocking));
  return r;
}

TEST(ServeAddrTest, AddressRules) {
  struct Case {
    std::string addr, local, want;  // want empty: "serve addr invalid".
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:9000", "10.0.0.5", "127.0.0.1:9000"},
      {":9000", "10.0.0.5", "10.0.0.5:9000"},
      {"0.0.0.0:9000", "10.0.0.5", "10.0.0.5:9000"},
      {":9000", "", ":9000"},
      {"9000", "10.0.0.5", ""},
      {"a:b:c", "10.0.0.5", ""},
      {"[::1]:9000", "10.0.0.5", ""},
      {"", "10.0.0.5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<std::string> r = ResolveServeAddr(c.addr, c.local);
    if (c.want.empty()) {
      EXPECT_EQ(r.error().message(), "serve addr invalid");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
  }
}

class ServerTest : public testing::ServerFixture {};

// The address is checked before the registry is contacted, so a bad one leaves no entry behind.
TEST_F(ServerTest, InvalidAddressRegistersNothing) {
  auto s = NewServer("svc", std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Serve("tcp", "a:b:c").message(), "serve addr invalid");
  EXPECT_TRUE(registry_->registered.empty());
}

TEST_F(ServerTest, RegistryRefusalOpensNoPort) {
  registry_->register_result = Status::Unavailable("nacos down");
  auto s = NewServer("svc", std::nullopt);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Serve("tcp", "127.0.0.1:0").message(), "failed to register service: nacos down");
  // Registration comes before listening, so after a refusal the listener has no address yet.
  EXPECT_EQ((*s)->ListenAddr(), "");
  ASSERT_EQ(registry_->registered.size(), 1u);
  // The registry sees the address as it was passed to Serve, port 0 included, because no port has
  // been bound at this point.
  EXPECT_EQ(registry_->registered[0], (ServiceInfo{"", "svc", "127.0.0.1:0", {}}));
}

TEST_F(ServerTest, ServeAfterCloseReturnsAtOnceAndRegistersNothing) {
  auto s = NewServer("svc", std::nullopt);
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->Close().ok());
  // A Serve that starts after Close reports success; ErrShutdown is the result of a Serve that
  // Close interrupted.
  EXPECT_TRUE((*s)->Serve("tcp", "127.0.0.1:0").ok());
  EXPECT_TRUE(registry_->registered.empty());
}

TEST_F(ServerTest, CloseDeregistersAndServeEndsWithErrShutdown) {
  Start(EchoReceiver());
  ASSERT_TRUE(server_->Close().ok());
  // Joining first makes sure Serve has returned before its result is read.
  serve_thread_.join();
  EXPECT_EQ(serve_result_, ErrShutdown());
  EXPECT_EQ(serve_result_.message(), "connection is shut down");
  ASSERT_EQ(registry_->deregistered.size(), 1u);
  // The entry is withdrawn under the address it was registered with, still port 0, not under the
  // bound port that clients dial.
  EXPECT_EQ(registry_->deregistered[0].addr, "127.0.0.1:0");
}

TEST_F(ServerTest, DeregistrationFailureIsCloseResult) {
  registry_->deregister_result = Status::Unavailable("gone");
  Start(EchoReceiver());
  EXPECT_EQ(server_->Close().message(), "gone");
}

// Four threads race to close. ServerState::BeginClosing returns true to a single caller, and the
// registry must see one deregistration, yet each of the four calls has to report success.
TEST_F(ServerTest, ConcurrentClosesRunTheStepsOnce) {
  Start(EchoReceiver());
  std::vector<std::thread> closers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    closers.emplace_back([&] { ok += server_->Close().ok() ? 1 : 0; });
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(registry_->deregistered.size(), 1u);
}

TEST_F(ServerTest, CloseWaitsForARunningRequestWhoseReplyIsWritten) {
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future can be copied into the method's lambda; a plain future could only be moved
  // there.
  std::shared_future<void> released = release.get_future().share();
  Receiver r;
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "Slow",
      [&entered, released](const RequestContext&, const TextMsg&, TextMsg* rep) {
        // A promise can be set just once and throws on a second attempt, so this method must be
        // called a single time in the test.
        entered.set_value();
        // This wait parks the thread that runs the method. That is why the method is registered as
        // kMayBlock: on an event loop it would hold up the other connections of that loop as well.
        released.wait();
        rep->text = "done";
        return Status::Ok();
      },
      Blocking::kMayBlock));
  Start(std::move(r));
  auto client = Connect();
  std::future<Status> call = std::async(std::launch::async, [&] {
    TextMsg rep;
    Status s = client->Call("svc", "Slow", TextMsg("x"), &rep);
    // Folds both checks into one Status: a call that succeeds with the wrong text is turned into
    // an error, so the final ok() covers the reply's content too.
    return s.ok() && rep.text != "done" ? Status::Internal("bad reply") : s;
  });
  // Close may start only once the method is running, since by then Dispatch has counted the
  // request in running_. Without this wait Close could win the race and the request might never be
  // served.
  entered.get_future().wait();
  std::future<Status> closed = std::async(std::launch::async, [&] { return server_->Close(); });
  // The timeout is the expected outcome: Close is still waiting for the request. A slow machine
  // cannot make this line fail, because the method is not released until the next step.
  EXPECT_EQ(closed.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(closed.get().ok());
  EXPECT_TRUE(call.get().ok());
  serve_thread_.join();
  EXPECT_EQ(serve_result_, ErrShutdown());
}

// A method sees the address of the connection's peer, whichever thread runs
// it and whether or not the request carries metadata.
TEST_F(ServerTest, MethodsSeeTheCallersAddress) {
  Receiver r;
  // Registers the same body twice, once for the reader thread and once for the work pool, since
  // Dispatch builds the context separately on each path.
  for (auto [name, blocking] : {std::pair{"Here", Blocking::kNonBlocking}, std::pair{"Pool", Blocking::kMayBlock}}) {
    r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
        name,
        [](const RequestContext& ctx, const TextMsg&, TextMsg* rep) {
          // Peer() is a view that is valid only while the method runs, so the reply takes a copy.
          rep->text = std::string(ctx.Peer());
          return Status::Ok();
        },
        blocking));
  }
  Start(std::move(r));
  std::unique_ptr<Client> c = Connect();
  ASSERT_TRUE(c);
  std::vector<std::string> seen;
  for (const char* method : {"Here", "Pool"}) {
    // Metadata matters here because SetMetaData makes a new context from the old one, and the peer
    // address has to survive that copy.
    for (bool with_meta : {false, true}) {
      CallOptions options;
      if (with_meta) options.meta = {{"k", "v"}};
      TextMsg rep;
      ASSERT_TRUE(c->Call("svc", method, TextMsg("x"), &rep, options).ok());
      seen.push_back(rep.text);
    }
  }
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // text has this prefix.
  ASSERT_EQ(seen[0].rfind("127.0.0.1:", 0), 0u) << seen[0];
  EXPECT_NE(seen[0], addr_);  // the caller's end, not the server's
  for (const std::string& peer : seen) EXPECT_EQ(peer, seen[0]);  // one connection, one peer
}

// Frames written back to back in one write get both replies.
TEST_F(ServerTest, PipelinedRequestsGetBothReplies) {
  Start(EchoReceiver());
  Socket sock;
  ASSERT_TRUE(sock.Dial("tcp", addr_).ok());
  BufferPtr buf = bufferpool::Get();
  for (uint64_t seq : {1, 2}) {
    MessagePtr m = GetMessage();
    m->SetType(kMessageTypeRequest);
    m->SetService("svc");
    m->SetMethod("Echo");
    m->SetSeq(seq);
    m->SetData(TextMsg("m" + std::to_string(seq)).Marshal());
    // Encoding appends to the buffer, which is not reset between rounds, so after the loop it
    // holds both frames back to back.
    ASSERT_TRUE(TcpProtocol::Instance().EncodeMessage(*m, *buf).ok());
  }
  // A single write lets both frames reach the server's read buffer together, where Drain has to
  // keep decoding until the buffer is empty.
  ASSERT_TRUE(sock.Write(buf->Bytes()).has_value());
  std::set<uint64_t> seqs;
  for (int i = 0; i < 2; ++i) {
    auto r = TcpProtocol::Instance().DecodeMessage(sock);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    TextMsg rep;
    ASSERT_TRUE(rep.Unmarshal((*r)->Data()).ok());
    // The check does not depend on the order of the replies: each text is matched to its own
    // sequence number, so number 2 must bring "m2". The set afterwards shows that both numbers
    // came back, not one of them twice.
    EXPECT_EQ(rep.text, "m" + std::to_string((*r)->GetSeq()));
    seqs.insert((*r)->GetSeq());
  }
  EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2}));
}

// Many large replies from the pool and the reader thread at once on one
// connection: each arrives whole and matches its request.
TEST_F(ServerTest, ConcurrentRepliesOnOneConnectionNeverInterleave) {
  Receiver r = EchoReceiver(Blocking::kNonBlocking);
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "PoolEcho",
      [](const RequestContext&, const TextMsg& req, TextMsg* rep) {
        rep->text = req.text;
        return Status::Ok();
      },
      Blocking::kMayBlock));
  Start(std::move(r));
  auto client = Connect();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Length and letter identify the call. Thread 3 in round 7 sends 103007 times 'd', and no
        // other call has that length, so a mixed-up or interleaved reply shows as a mismatch.
        std::string text(100000 + t * 1000 + i, static_cast<char>('a' + t));
        TextMsg rep;
        // Odd rounds go to the pool and even ones to the reader thread, so both kinds of writer
        // compete for the same connection.
        Status s = client->Call("svc", (i % 2) ? "PoolEcho" : "Echo", TextMsg(text), &rep);
        if (!s.ok() || rep.text != text) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A peer that sends calls with large replies and never reads must not stall
// the other connections, including those served by the same event loop.
TEST_F(ServerTest, PeerThatDoesNotReadStallsOnlyItself) {
  Start(EchoReceiver());
  Socket stuck;
  ASSERT_TRUE(stuck.Dial("tcp", addr_).ok());
  // Writing needs a thread of its own, because Write can block once the server stops taking input
  // from this connection.
  std::thread writer([&] {
    BufferPtr buf = bufferpool::Get();
    MessagePtr m = GetMessage();
    m->SetType(kMessageTypeRequest);
    m->SetService("svc");
    m->SetMethod("Echo");
    m->SetData(TextMsg(std::string(100000, 'x')).Marshal());
    // 400 requests of 100000 bytes make about 40 MB, and as much again in replies that nobody
    // reads.
    for (int i = 0; i < 400; ++i) {
      buf->Reset();
      m->SetSeq(static_cast<uint64_t>(i));
      if (!TcpProtocol::Instance().EncodeMessage(*m, *buf).ok()) return;
      if (!stuck.Write(buf->Bytes()).has_value()) return;  // Fails once closed below.
    }
  });
  std::this_thread::sleep_for(300ms);  // Let the server's replies back up.
  // Connections are spread over the loops in turn: enough of them meet the stuck one's.
  const unsigned n = 2 * std::max(2u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::unique_ptr<Client>> clients;
  // All clients stay open together, so that their connections spread over the loops. With 8
  // hardware threads n is 17, two rounds over 8 loops and one more; if the thread count is unknown
  // (0), n is 5.
  for (unsigned i = 0; i < n; ++i) clients.push_back(Connect());
  for (auto& c : clients) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->Heartbeat(10s).ok());
  }
  (void)stuck.Close();
  // The join has to follow the Close above: a writer blocked in Write would otherwise not return.
  writer.join();
}

TEST_F(ServerTest, BadMagicLogsOneLineAndCleanCloseLogsNone) {
  Start(EchoReceiver());
  {
    // Connects and closes without sending a byte. ReportReadEnd returns without logging for such
    // an end of input.
    Socket sock;
    ASSERT_TRUE(sock.Dial("tcp", addr_).ok());
    ASSERT_TRUE(sock.Close().ok());
  }
  Socket sock;
  ASSERT_TRUE(sock.Dial("tcp", addr_).ok());
  ASSERT_TRUE(sock.Write("GET / HTTP/1.1\r\n\r\n").has_value());
  // 71 and 69 are the byte values of 'G' and 'E', the first two bytes sent.
  EXPECT_TRUE(logger_->WaitForMessage(
      "rivet.server.serveTransport: failed to read request: protocol invalid, 4, 71, 69", 20s));
  EXPECT_EQ(logger_->Messages().size(), 1u);
}

// The first twelve bytes of a frame with an empty header that claims `total` bytes in all.
std::string FramePrefix(uint32_t total) {
  std::string p = {'\xAC', '\xDF', 0, 0};
  // Appends the length with its highest byte first: 2001 is 0x7D1 and becomes 00 00 07 D1.
  for (int shift : {24, 16, 8, 0}) p.push_back(static_cast<char>(total >> shift));
  p.append(4, '\0');  // header length 0
  return p;
}

TEST_F(ServerTest, FrameAboveTheMaximumEndsItsConnectionOnly) {
  Start(EchoReceiver(), {}, ServerOption{.max_frame = 2000});
  Socket big;
  ASSERT_TRUE(big.Dial("tcp", addr_).ok());
  // Only the prefix is sent, no body. The refusal must therefore come from the claimed length
  // alone, before the server waits for the remaining bytes.
  ASSERT_TRUE(big.Write(FramePrefix(2001)).has_value());
  EXPECT_TRUE(logger_->WaitForMessage(
      "rivet.server.serveTransport: failed to read request: message length 2001 exceeds the limit of 2000 bytes",
      20s));
  char byte = 0;
  Result<size_t> n = big.Read(std::span<char>(&byte, 1));
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsEOF(n.error())) << n.error().message();  // closed by the server

  // A frame up to the maximum is served, on another connection.
  std::unique_ptr<Client> c = Connect();
  ASSERT_TRUE(c);
  TextMsg rep;
  ASSERT_TRUE(c->Call("svc", "Echo", TextMsg(std::string(1500, 'e')), &rep).ok());
  EXPECT_EQ(rep.text.size(), 1500u);
}

TEST_F(ServerTest, ServerWithoutOptionsTakesFramesUpTo16MiB) {
  Start(EchoReceiver());
  Socket big;
  ASSERT_TRUE(big.Dial("tcp", addr_).ok());
  // One byte above the default limit: 16 * 1024 * 1024 is 16777216, and the frame claims 16777217.
  ASSERT_TRUE(big.Write(FramePrefix(16 * 1024 * 1024 + 1)).has_value());
  EXPECT_TRUE(logger_->WaitForMessage("rivet.server.serveTransport: failed to read request: message length 16777217 "
                                      "exceeds the limit of 16777216 bytes",
                                      20s));
}

// One whole request frame for `method` of "svc".
std::string RequestFrame(const std::string& method, const std::string& text) {
  MessagePtr m = GetMessage();
  m->SetType(kMessageTypeRequest);
  m->SetService("svc");
  m->SetMethod(method);
  m->SetSeq(1);
  m->SetData(TextMsg(text).Marshal());
  BufferPtr buf = bufferpool::Get();
  EXPECT_TRUE(TcpProtocol::Instance().EncodeMessage(*m, *buf).ok());
  return buf->Bytes();
}

// One whole Echo request frame.
std::string EchoFrame(const std::string& text) { return RequestFrame("Echo", text); }

// Where a peer ends its connection decides what the server logs: nothing
// when no byte of a frame is pending (a load balancer's probe opens and
// closes without sending one), one line when it ends inside a frame. Forty
// probes, so that some end before the server has even accepted them.
TEST_F(ServerTest, ConnectionEndLogsALineOnlyInsideAFrame) {
  Start(EchoReceiver());
  const std::string frame = EchoFrame("hello");
  const std::string prefix = frame.substr(0, 4);
  struct Case {
    std::string sent;
    bool read_reply;
    std::string line;  // "" when nothing may be logged
  };
  std::vector<Case> cases = {
      {frame, true, ""},
      {frame + frame, true, ""},
      {prefix, false, ""},               // the end of the stream itself
      {frame.substr(0, 8), false, ""},   // likewise: not one byte after the total length
      {frame.substr(0, 2), false,
       "rivet.server.serveTransport: failed to read request: failed to read tcp message prefix: unexpected EOF"},
      {frame.substr(0, 6), false, "rivet.server.serveTransport: failed to read request: unexpected EOF"},
      {frame.substr(0, 10), false, "rivet.server.serveTransport: failed to read request: unexpected EOF"},
      {FramePrefix(20), false, "rivet.server.serveTransport: failed to read request: unexpected EOF"},
      {frame.substr(0, frame.size() - 1), false, "rivet.server.serveTransport: failed to read request: unexpected EOF"},
      {frame + prefix.substr(0, 3), true,
       "rivet.server.serveTransport: failed to read request: failed to read tcp message prefix: unexpected EOF"},
  };
  for (int i = 0; i < 40; ++i) cases.push_back({"", false, ""});

  std::vector<std::string> want;
  for (const Case& c : cases) {
    Socket sock;
    ASSERT_TRUE(sock.Dial("tcp", addr_).ok());
    if (!c.sent.empty()) {
      ASSERT_TRUE(sock.Write(c.sent).has_value());
    }
    for (size_t at = 0; c.read_reply && at + frame.size() <= c.sent.size(); at += frame.size()) {
      Result<MessagePtr> reply = TcpProtocol::Instance().DecodeMessage(sock);
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
    }
    ASSERT_TRUE(sock.Close().ok());
    if (!c.line.empty()) want.push_back(c.line);
  }
  ASSERT_TRUE(WaitUntilQuiet(static_cast<int64_t>(cases.size())));
  std::vector<std::string> got = logger_->Messages();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A loopback connection to `addr` ("127.0.0.1:port") with a small receive
// buffer (which also stops the kernel growing it), so that a large reply
// cannot all be taken while the test does not read.
int DialWithSmallReceiveBuffer(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int size = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the server sent until the connection ends; false when nothing
// arrives for 30 s while it is still open.
bool ReadsToTheEnd(int fd) {
  std::vector<char> buf(1 << 16);
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    if (::recv(fd, buf.data(), buf.size(), 0) <= 0) return true;
  }
}

// Close ends every connection, whatever its reader is doing, and returns once
// the readers and the server's threads are gone: a peer that does not read a
// large reply holds it only for a bounded time. The peers then see their
// connections end, and the server has logged nothing about them.
TEST_F(ServerTest, CloseEndsEveryConnectionAndJoinsTheServersThreads) {
  const std::string big(8 * 1024 * 1024, 'b');  // more than the kernel buffers between the two
  std::atomic<int> big_calls{0};
  Receiver r = EchoReceiver();
  for (auto [name, blocking] : {std::pair{"Big", Blocking::kNonBlocking}, std::pair{"BigBlocking", Blocking::kMayBlock}}) {
    r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
        name,
        [&big, &big_calls](const RequestContext&, const TextMsg&, TextMsg* rep) {
          rep->text = big;
          ++big_calls;
          return Status::Ok();
        },
        blocking));
  }
  Start(std::move(r));
  const std::string frame = EchoFrame("hello");
  struct Case {
    std::string name;
    std::string sent;
    bool read_reply;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", false},
      {"idle after a reply", frame, true},
      {"inside a frame", frame.substr(0, 10), false},
      {"a large reply from the reader not read", RequestFrame("Big", "x"), false},
      {"a large reply from the work pool not read", RequestFrame("BigBlocking", "x"), false},
  };
  std::vector<int> fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = DialWithSmallReceiveBuffer(addr_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
    }
    if (c.read_reply) {  // The frame's first 8 bytes end with its total length.
      unsigned char prefix[8];
      ASSERT_EQ(::recv(fd, prefix, sizeof prefix, MSG_WAITALL), 8);
      const size_t total = size_t{prefix[4]} << 24 | size_t{prefix[5]} << 16 | size_t{prefix[6]} << 8 | prefix[7];
      std::string rest(total - sizeof prefix, '\0');
      ASSERT_EQ(::recv(fd, rest.data(), rest.size(), MSG_WAITALL), static_cast<ssize_t>(rest.size()));
    }
  }
  auto impl = std::dynamic_pointer_cast<ServerImpl>(server_);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (big_calls.load() < 2 || impl->CurrentActivity().readers_started < static_cast<int64_t>(cases.size())) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the server did not take every connection";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(server_->Close().ok());

  ServerImpl::Activity a = impl->CurrentActivity();
  EXPECT_EQ(a.readers_ended, a.readers_started);
  EXPECT_EQ(a.requests, 0);
  EXPECT_EQ(::rampart::testing::ThreadsNamed("rivet-loop"), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(ReadsToTheEnd(fds[i]));
    ::close(fds[i]);
  }
  EXPECT_EQ(logger_->Messages(), std::vector<std::string>{});
}

TEST_F(ServerTest, FiltersWrapInOrderOfAddition) {
  // Logs a note on the way in and out of the request handler, and one on entry to Serve and to
  // Close. The returned lambdas hold a plain `this`, so a Recorder must outlive each handler built
  // from it.
  struct Recorder : ServerFilter {
    Recorder(std::string n, std::vector<std::string>& log, std::mutex& mu)
        : name(std::move(n)), log(log), mu(mu) {}
    RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
      return [this, next](const RequestContext& ctx, Message& req, Message& resp, Transporter& tr) {
        Note(name + "-in");
        next(ctx, req, resp, tr);
        Note(name + "-out");
      };
    }
    ServeFunc FilterServe(ServeFunc next) override {
      return [this, next](const std::string& n, const std::string& a) {
        Note(name + "-serve");
        return next(n, a);
      };
    }
    CloseFunc FilterClose(CloseFunc next) override {
      return [this, next] {
        Note(name + "-close");
        return next();
      };
    }
    void Note(const std::string& s) {
      std::lock_guard lock(mu);
      log.push_back(s);
    }
    std::string name;
    std::vector<std::string>& log;
    std::mutex& mu;
  };
  std::vector<std::string> log;
  std::mutex mu;
  Receiver r;
  r.methods.push_back(MakeMethod<TextMsg, EmptyReply>(
      "Mark",
      [&](const RequestContext&, const TextMsg&, EmptyReply*) {
        std::lock_guard lock(mu);
        log.push_back("plain");
        return Status::Ok();
      },
      Blocking::kNonBlocking));
  Start(std::move(r), {std::make_shared<Recorder>("A", log, mu), std::make_shared<Recorder>("B", log, mu)});
  auto client = Connect();
  ASSERT_TRUE(client->Call("svc", "Mark", TextMsg("x"), nullptr).ok());
  ASSERT_TRUE(server_->Close().ok());
  serve_thread_.join();
  server_.reset();  // The filters refer to this test's locals.
  std::lock_guard lock(mu);
  // A was added first and is the outermost layer of all three chains: it sees a request first and
  // its reply last, with the plain handler in the middle.
  EXPECT_EQ(log, (std::vector<std::string>{"A-serve", "B-serve", "A-in", "B-in", "plain", "B-out",
                                           "A-out", "A-close", "B-close"}));
}

// A listener whose Accept follows a script: temporary failures, successes, a
// final lasting failure.
class ScriptedListener final : public ServerTransporter {
 public:
  // 'T' temporary failure, 'S' success (a connection at end of input), 'F' lasting failure.
  explicit ScriptedListener(std::string script) : script_(std::move(script)) {}
  Result<std::unique_ptr<Transporter>> Accept() override {
    // Each call uses up one letter. Past the end of the script the answer is a lasting failure, so
    // Serve ends for any script.
    char step = pos_ < script_.size() ? script_[pos_++] : 'F';
    // Both kinds of failure carry the same Unavailable status and differ only in the errno text:
    // EMFILE counts as temporary, EBADF as lasting.
    if (step == 'T') return Status::Unavailable(std::string("accept tcp: ") + std::strerror(EMFILE));
    if (step == 'S') return std::unique_ptr<Transporter>(new EofConn());
    return Status::Unavailable(std::string("accept tcp: ") + std::strerror(EBADF));
  }
  Status Close() override { return Status::Ok(); }
  Status Listen(std::string_view, std::string_view) override { return Status::Ok(); }
  std::string Addr() const override { return "fake:1"; }

 private:
  // Not a Socket, so StartReader gives it a thread of its own instead of an event loop.
  struct EofConn final : Transporter {
    Status Close() override { return Status::Ok(); }
    Status Dial(std::string_view, std::string_view) override { return Status::Ok(); }
    std::string LocalAddr() const override { return ""; }
    Result<size_t> Read(std::span<char>) override { return ErrEOF(); }
    std::string RemoteAddr() const override { return "peer:1"; }
    Result<size_t> Write(std::string_view p) override { return p.size(); }
  };
  std::string script_;
  size_t pos_ = 0;
};

class BackoffTest : public testing::ServerFixture {
 protected:
  void TearDown() override {
    // The factory set by Run is global to the process; left in place, it would hand scripted
    // listeners to later tests.
    RegisterTransporter(nullptr, nullptr);
    ServerFixture::TearDown();
  }
  // Serves with the scripted listener; returns Serve's result and the delays logged.
  std::pair<Status, std::vector<std::string>> Run(const std::string& script) {
    RegisterTransporter(nullptr, [script] { return std::make_unique<ScriptedListener>(script); });
    auto s = NewServer("svc", std::nullopt);
    EXPECT_TRUE(s.has_value());
    // Runs on the test's own thread and returns because the script ends in a lasting failure.
    Status result = (*s)->Serve("tcp", "127.0.0.1:1");
    std::vector<std::string> delays;
    const std::string prefix = "rivet.server.serve: Accept error: accept tcp: " +
                               std::string(std::strerror(EMFILE)) + "; retrying in ";
    for (const std::string& line : logger_->Messages()) {
      // Keeps only the retry lines and cuts off the prefix, which leaves the delay as it was
      // logged, such as "5ms".
      if (line.rfind(prefix, 0) == 0) delays.push_back(line.substr(prefix.size()));
    }
    return {result, delays};
  }
};

TEST_F(BackoffTest, TemporaryFailuresDoubleTheDelayUpToOneSecond) {
  auto [result, delays] = Run("TTTTTTTTTT");
  EXPECT_EQ(result.message(),
            "failed to accept connection: accept tcp: " + std::string(std::strerror(EBADF)));
  // The delay doubles from 5ms to 640ms over eight failures; the next step would be 1280ms and is
  // capped at 1s. The eleventh Accept runs past the script and gives the lasting failure checked
  // above.
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms",
                                              "320ms", "640ms", "1s", "1s"}));
}

TEST_F(BackoffTest, DelayIsNotResetBySuccessfulAccepts) {
  auto [result, delays] = Run("TTTSST");
  EXPECT_FALSE(result.ok());
  // Three failures bring the delay to 20ms. After the two successes the fourth failure continues
  // with 40ms instead of starting again at 5ms.
  EXPECT_EQ(delays, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms"}));
}

// A connection that is not a socket: Read ends the stream at once, or, when
// it `waits`, waits until the connection is closed.
class FakeConn final : public Transporter {
 public:
  explicit FakeConn(bool waits) : waits_(waits) {}
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status::Ok();
  }
  Status Dial(std::string_view, std::string_view) override { return Status::Ok(); }
  std::string LocalAddr() const override { return "fake:1"; }
  Result<size_t> Read(std::span<char>) override {
    if (!waits_) return ErrEOF();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
    return Status::Unavailable("read fake: use of closed network connection");
  }
  std::string RemoteAddr() const override { return "peer:1"; }
  Result<size_t> Write(std::string_view p) override { return p.size(); }

 private:
  const bool waits_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A listener that hands over the connections it was given, in order; then
// Accept fails for good (`then_fail`) or waits until the listener is closed.
class HandOverListener final : public ServerTransporter {
 public:
  HandOverListener(std::deque<std::unique_ptr<Transporter>> conns, bool then_fail)
      : conns_(std::move(conns)), then_fail_(then_fail) {}
  Result<std::unique_ptr<Transporter>> Accept() override {
    std::unique_lock lock(mu_);
    if (!conns_.empty()) {
      std::unique_ptr<Transporter> next = std::move(conns_.front());
      conns_.pop_front();
      return next;
    }
    if (then_fail_) return Status::Unavailable(std::string("accept fake: ") + std::strerror(EBADF));
    cv_.wait(lock, [this] { return closed_; });
    return Status::Unavailable("accept fake: use of closed network connection");
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status::Ok();
  }
  Status Listen(std::string_view, std::string_view) override { return Status::Ok(); }
  std::string Addr() const override { return "fake:1"; }

  // The creator to register: one listener over `conns`.
  static ServerTransporterCreator Over(std::deque<std::unique_ptr<Transporter>> conns, bool then_fail) {
    auto held = std::make_shared<std::deque<std::unique_ptr<Transporter>>>(std::move(conns));
    return [held, then_fail] { return std::make_unique<HandOverListener>(std::move(*held), then_fail); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Transporter>> conns_;
  const bool then_fail_;
  bool closed_ = false;
};

class ReaderThreadTest : public testing::ServerFixture {
 protected:
  void TearDown() override {
    RegisterTransporter(nullptr, nullptr);
    ServerFixture::TearDown();
  }
};

// A connection that is not a socket is read on a thread of its own. Those
// that ended by themselves and those still waiting for input at Close are
// all joined when Close returns, and ending the waiting ones logs nothing.
TEST_F(ReaderThreadTest, CloseEndsAndJoinsTheReaderThreads) {
  std::deque<std::unique_ptr<Transporter>> conns;
  for (int i = 0; i < 7; ++i) conns.push_back(std::make_unique<FakeConn>(/*waits=*/i >= 3));
  RegisterTransporter(nullptr, HandOverListener::Over(std::move(conns), false));
  Start(EchoReceiver());
  auto impl = std::dynamic_pointer_cast<ServerImpl>(server_);
  auto end = std::chrono::steady_clock::now() + 30s;
  // The three that ended are gone; the four waiting ones run.
  while (impl->CurrentActivity().readers_started < 7 || impl->CurrentActivity().readers_ended < 3 ||
         ::rampart::testing::ThreadsNamed("rivet-reader") != 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the server did not take every connection";
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(server_->Close().ok());
  EXPECT_EQ(::rampart::testing::ThreadsNamed("rivet-reader"), 0);
  ServerImpl::Activity a = impl->CurrentActivity();
  EXPECT_EQ(a.readers_ended, 7);
  EXPECT_EQ(logger_->Messages(), std::vector<std::string>{});
  serve_thread_.join();
  EXPECT_EQ(serve_result_, ErrShutdown());
}

// A server dropped without Close while two of its connections are still
// read, a socket on an event loop and another transport on a reader thread:
// each reader holds the server, so the last one to end drops its last
// reference and runs its destructor, which joins the other threads and leaves
// its own to return. Both orders of ending.
TEST_F(ReaderThreadTest, AServerDroppedWithoutCloseEndsWithItsLastReader) {
  for (bool socket_ends_last : {true, false}) {
    SCOPED_TRACE(socket_ends_last ? "the socket's reader ends last" : "the reader thread ends last");
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
    Socket client;
    ASSERT_TRUE(client.Dial("tcp", "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port())).ok());
    std::deque<std::unique_ptr<Transporter>> conns;
    conns.push_back(std::make_unique<Socket>(acceptor.accept()));
    auto waiting = std::make_unique<FakeConn>(true);
    FakeConn* fake = waiting.get();  // Owned by the server's connection until its reader ends.
    conns.push_back(std::move(waiting));
    RegisterTransporter(nullptr, HandOverListener::Over(std::move(conns), true));

    Result<std::shared_ptr<Server>> made = NewServer("svc", std::nullopt);
    ASSERT_TRUE(made.has_value());
    std::shared_ptr<Server> server = std::move(*made);
    ASSERT_TRUE(server->Register(EchoReceiver(), {}).ok());
    EXPECT_FALSE(server->Serve("tcp", "127.0.0.1:1").ok());  // both handed over, then a lasting failure
    auto impl = std::dynamic_pointer_cast<ServerImpl>(server);
    EXPECT_EQ(impl->CurrentActivity().readers_started, 2);
    std::weak_ptr<Server> weak = server;
    impl.reset();
    server.reset();
    EXPECT_FALSE(weak.expired());  // its readers hold it

    // The socket's reader ends at the end of its input; the server's side then closes,
    // which the client reads as the end of the stream.
    auto end_socket = [&client] {
      const int fd = client.AsioSocket().native_handle();
      ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
      char byte;
      EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    };
    if (socket_ends_last) {
      ASSERT_TRUE(fake->Close().ok());
      ASSERT_TRUE(::rampart::testing::WaitFor([] { return ::rampart::testing::ThreadsNamed("rivet-reader") == 0; }));
      end_socket();
    } else {
      end_socket();
      ASSERT_TRUE(fake->Close().ok());
    }
    EXPECT_TRUE(::rampart::testing::WaitFor([&] {
      return weak.expired() && ::rampart::testing::ThreadsNamed("rivet-loop") == 0 &&
             ::rampart::testing::ThreadsNamed("rivet-reader") == 0;
    }));
  }
}

}  // namespace
}  // namespace rampart::rivet
