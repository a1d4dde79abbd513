// The socket transport on loopback: connect/accept, buffered reads, the
// write lock, closing from another thread, socket options, event-loop use.
#include "rivet/transport/socket/socket.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "rivet/codec/proto/codec.h"
#include "rivet/protocol/tcp/protocol.h"

namespace rampart::rivet {
namespace {

using namespace std::chrono_literals;

// A listener on a kernel-chosen loopback port and one connection to it.
struct Pair {
  ServerSocket server;
  Socket client;
  // Stays null when Accept failed, so each test asserts it before using the accepted side.
  std::unique_ptr<Transporter> accepted;

  Pair() {
    EXPECT_TRUE(server.Listen("tcp", "127.0.0.1:0").ok());
    // Accept blocks, so it runs on its own thread while this one dials. Listen has already
    // returned by then, so Addr() gives the real port instead of 0.
    auto a = std::async(std::launch::async, [this] { return server.Accept(); });
    Status st = client.Dial("tcp", server.Addr());
    EXPECT_TRUE(st.ok()) << st.message();
    auto r = a.get();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r.has_value()) accepted = std::move(*r);
  }
  // The cast relies on ServerSocket::Accept making a Socket; accepted must not be null here.
  Socket& peer() { return static_cast<Socket&>(*accepted); }
};

int IntOption(int fd, int level, int name) {
  // Starts at -1 so that a failed getsockopt cannot pass for an expected 1 or 15.
  int v = -1;
  socklen_t len = sizeof v;
  ::getsockopt(fd, level, name, &v, &len);
  return v;
}

// One Read may return as little as one byte, so a fixed count has to go through ReadFull. On
// failure the test is marked failed, but the string still comes back with length n.
std::string ReadExactly(Transporter& t, size_t n) {
  std::string out(n, '\0');
  Status st = ReadFull(t, std::span<char>(out.data(), n));
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

TEST(SocketTest, CloseWithoutConnectionSucceeds) {
  Socket s;
  EXPECT_TRUE(s.Close().ok());
  ServerSocket l;
  EXPECT_TRUE(l.Close().ok());
  EXPECT_EQ(s.RemoteAddr(), "");
  EXPECT_EQ(l.Addr(), "");
}

TEST(SocketTest, RoundTripAndAddresses) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  EXPECT_EQ(p.client.RemoteAddr(), p.server.Addr());
  // The client's own port is picked by the kernel, so the only way to check it is against what the
  // accepted side sees as its peer.
  EXPECT_EQ(p.client.LocalAddr(), p.accepted->RemoteAddr());
  EXPECT_EQ(p.client.Write("hello").value(), 5u);
  EXPECT_EQ(ReadExactly(*p.accepted, 5), "hello");
  // The peer closing its side is the end of input.
  ASSERT_TRUE(p.client.Close().ok());
  char c;
  // All five bytes were taken above, so nothing is left to serve before the end of input.
  EXPECT_TRUE(IsEOF(p.accepted->Read(std::span<char>(&c, 1)).error()));
}

TEST(SocketTest, ConnectionOptions) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  // This is the accepted side, so the options come from the constructor that takes a connected
  // socket. The Socket still owns the descriptor.
  const int fd = p.peer().AsioSocket().native_handle();
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
  EXPECT_EQ(IntOption(p.server.AsioAcceptor().native_handle(), SOL_SOCKET, SO_REUSEADDR), 1);
}

TEST(SocketTest, ConcurrentWritesNeverInterleave) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  // A small send buffer makes the kernel take each array in many pieces.
  p.client.AsioSocket().set_option(boost::asio::socket_base::send_buffer_size(4096));
  constexpr size_t kLen = 100000;
  for (int round = 0; round < 5; ++round) {
    const std::string a(kLen, 'a'), b(kLen, 'b');
    auto wa = std::async(std::launch::async, [&] { return p.client.Write(a); });
    auto wb = std::async(std::launch::async, [&] { return p.client.Write(b); });
    // Reads before waiting for the writers: Write returns only once its whole array is handed
    // over, and 200000 bytes may not fit in the kernel's buffers. Taking exactly that many also
    // leaves the stream empty for the next round.
    const std::string got = ReadExactly(*p.accepted, 2 * kLen);
    EXPECT_EQ(wa.get().value(), kLen);
    EXPECT_EQ(wb.get().value(), kLen);
    const std::string first = got.substr(0, kLen), second = got.substr(kLen);
    // Either writer may get the lock first, so both orders pass; a single foreign byte in either
    // half fails.
    EXPECT_TRUE((first == a && second == b) || (first == b && second == a)) << "round " << round;
  }
}

// The end that is reading is also the end that closes, so the result is the closed-connection
// error and not the end of input that a peer's Close gives.
TEST(SocketTest, CloseWakesABlockedRead) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    return p.peer().Read(std::span<char>(buf, sizeof buf));
  });
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // really waiting
  ASSERT_TRUE(p.accepted->Close().ok());
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
  Result<size_t> r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsClosedConnection(r.error())) << r.error().message();
  // The colon is part of the match, so the bare phrase without a prefix would fail.
  EXPECT_NE(r.error().message().find(": use of closed network connection"), std::string::npos)
      << r.error().message();
  // Later reads and writes fail the same way; Close again is harmless.
  EXPECT_TRUE(IsClosedConnection(p.accepted->Write("x").error()));
  char c;
  EXPECT_TRUE(IsClosedConnection(p.accepted->Read(std::span<char>(&c, 1)).error()));
  EXPECT_TRUE(p.accepted->Close().ok());
}

TEST(SocketTest, CloseWakesABlockedWrite) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  p.client.AsioSocket().set_option(boost::asio::socket_base::send_buffer_size(4096));
  const std::string big(64 << 20, 'w');  // far more than the peer's buffers; the peer never reads
  auto writer = std::async(std::launch::async, [&] { return p.client.Write(big); });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(p.client.Close().ok());
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  // A write cut short reports the error, not the number of bytes that already went out.
  Result<size_t> r = writer.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsClosedConnection(r.error())) << r.error().message();
}

TEST(SocketTest, CloseWakesABlockedAccept) {
  ServerSocket l;
  ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0").ok());
  auto acc = std::async(std::launch::async, [&] { return l.Accept(); });
  EXPECT_EQ(acc.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(l.Close().ok());
  ASSERT_EQ(acc.wait_for(30s), std::future_status::ready);
  auto r = acc.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsClosedConnection(r.error())) << r.error().message();
}

TEST(SocketTest, DialAndListenFailures) {
  ServerSocket l;
  ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0").ok());
  const std::string addr = l.Addr();
  ServerSocket again;
  // SO_REUSEADDR does not let a second listener take a port that is still being listened on.
  EXPECT_FALSE(again.Listen("tcp", addr).ok());  // in use
  ASSERT_TRUE(l.Close().ok());

  Socket s;
  EXPECT_FALSE(s.Dial("tcp", "127.0.0.1").ok());     // no port
  EXPECT_FALSE(s.Dial("udp", "127.0.0.1:1").ok());   // not a stream network
  EXPECT_FALSE(s.Dial("tcp6", "127.0.0.1:1").ok());  // wrong family
  // Listening on port 0 and closing again yields a port number that was free a moment ago, so the
  // dial is refused.
  ServerSocket probe;  // a port nobody listens on
  ASSERT_TRUE(probe.Listen("tcp", "127.0.0.1:0").ok());
  const std::string dead = probe.Addr();
  ASSERT_TRUE(probe.Close().ok());
  EXPECT_FALSE(s.Dial("tcp", dead).ok());
  // A failed Dial leaves the socket without a connection: no peer address, and Close has nothing
  // to do.
  EXPECT_EQ(s.RemoteAddr(), "");
  EXPECT_TRUE(s.Close().ok());
}

// The 50 payloads add up to 10 * (1 + ... + 50) = 12750 bytes and go out in one Write, so a single
// fill of the 64 KiB buffer can hold many frames. Each decode must take exactly its own frame and
// leave the next one intact.
TEST(SocketTest, FramesOverTheReadBuffer) {
  Pair p;
  ASSERT_TRUE(p.accepted);
  Buffer frames;
  for (uint64_t seq = 1; seq <= 50; ++seq) {
    MessagePtr m = ProtoCodec::Instance().NewMessage();
    m->SetSeq(seq);
    m->SetData(std::string(seq * 10, 'd'));
    ASSERT_TRUE(TcpProtocol::Instance().EncodeMessage(*m, frames).ok());
  }
  ASSERT_TRUE(p.client.Write(frames.Bytes()).has_value());
  for (uint64_t seq = 1; seq <= 50; ++seq) {
    Result<MessagePtr> m = TcpProtocol::Instance().DecodeMessage(*p.accepted);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ((*m)->GetSeq(), seq);
    EXPECT_EQ((*m)->Data().size(), seq * 10);
  }
}

// Event-loop use: AsyncAccept, AsyncFill + FrameDecoder, Close waking both.
TEST(SocketTest, EventLoopReading) {
  boost::asio::io_context io;
  // Keeps run() from returning while no handler is pending yet.
  auto work = boost::asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });

  ServerSocket l(io);
  ASSERT_TRUE(l.Listen("tcp", "127.0.0.1:0").ok());
  std::promise<std::unique_ptr<Socket>> accepted;
  // The handler runs on the loop thread and hands the connection to the test thread through the
  // promise; a failure arrives as null.
  l.AsyncAccept([&](Result<std::unique_ptr<Socket>> r) {
    accepted.set_value(r.has_value() ? std::move(*r) : nullptr);
  });
  Socket client(io);
  ASSERT_TRUE(client.Dial("tcp", l.Addr()).ok());
  std::unique_ptr<Socket> conn = accepted.get_future().get();
  ASSERT_TRUE(conn);

  // Reads frames until `want` arrived or the stream fails; reports the end.
  struct Reader {
    Socket& s;
    // The decoder and seqs are touched only by handlers on the loop thread. The test reads seqs
    // after `end` is set, and that hand-over orders the accesses, so no lock is needed.
    FrameDecoder dec;
    std::vector<uint64_t> seqs;
    std::promise<Status> end;
    void Fill() {
      s.AsyncFill([this](Status st) {
        // No new fill starts after a failure, so `end` is set just once.
        if (!st.ok()) return end.set_value(dec.Fail(st));
        std::string_view in = s.Buffered();
        while (!in.empty()) {
          // Feed shortens `in` by what it used: with 60 bytes before and 40 after, Consume gets
          // 20. Consume only moves the start index, so `in` stays valid for the next turn.
          const size_t before = in.size();
          Result<MessagePtr> m = dec.Feed(in);
          s.Consume(before - in.size());
          if (!m.has_value()) return end.set_value(m.error());
          // A null message is no error: the input ran out inside a frame, and the decoder carries
          // on with the next fill.
          if (*m) seqs.push_back((*m)->GetSeq());
        }
        Fill();
      });
    }
  } reader{*conn, FrameDecoder(), {}, {}};
  std::future<Status> ended = reader.end.get_future();
  reader.Fill();

  Buffer frames;
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    MessagePtr m = ProtoCodec::Instance().NewMessage();
    m->SetSeq(seq);
    ASSERT_TRUE(TcpProtocol::Instance().EncodeMessage(*m, frames).ok());
  }
  // Split mid-frame across two writes.
  ASSERT_TRUE(client.Write(std::string_view(frames.Bytes()).substr(0, 20)).has_value());
  // Gives the loop time to handle the first 20 bytes alone; otherwise both parts could arrive in
  // one fill.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.Write(std::string_view(frames.Bytes()).substr(20)).has_value());
  // This wait also lets the loop decode all three frames before Close ends the stream.
  ASSERT_EQ(ended.wait_for(500ms), std::future_status::timeout);  // still reading
  ASSERT_TRUE(conn->Close().ok());
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  Status st = ended.get();
  EXPECT_TRUE(IsClosedConnection(st)) << st.message();
  EXPECT_EQ(reader.seqs, (std::vector<uint64_t>{1, 2, 3}));

  // A pending AsyncAccept ends when the listener is closed.
  std::promise<Status> acc;
  l.AsyncAccept([&](Result<std::unique_ptr<Socket>> r) { acc.set_value(r.error()); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l.Close().ok());
  auto acc_f = acc.get_future();
  ASSERT_EQ(acc_f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(IsClosedConnection(acc_f.get()));

  // The loop thread must be joined before the sockets and io go out of scope, since its handlers
  // use them.
  work.reset();
  io.stop();
  loop.join();
}

TEST(SocketTest, EndpointText) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("127.0.0.1"), 80)), "127.0.0.1:80");
  // The brackets keep the port's colon apart from those in the address.
  EXPECT_EQ(FormatEndpoint(tcp::endpoint(make_address("::1"), 80)), "[::1]:80");
  auto ep = ResolveTcp("tcp", "[::1]:9");
  ASSERT_TRUE(ep.has_value());
  EXPECT_TRUE(ep->address().is_v6());
  auto any = ResolveTcp("tcp", ":7");
  ASSERT_TRUE(any.has_value());
  EXPECT_TRUE(any->address().is_unspecified());
  // 65535 is the largest port; one more must be refused, not wrapped to 0.
  EXPECT_FALSE(ResolveTcp("tcp", "1.2.3.4:65536").has_value());
}

}  // namespace
}  // namespace rampart::rivet
