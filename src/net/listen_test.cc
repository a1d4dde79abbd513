// Listening on every local address or on one: the address as the start line
// and the errors name it, and a listener on one loopback address is not
// reachable on another.
#include "net/listen.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace rampart::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ListenAddressTextTest, Forms) {
  EXPECT_EQ(ListenAddressText("", "2525"), ":2525");
  EXPECT_EQ(ListenAddressText("127.0.0.1", "2525"), "127.0.0.1:2525");
  EXPECT_EQ(ListenAddressText("::1", "2525"), "[::1]:2525");
}

TEST(ListenOnAddressTest, BindsTheGivenAddressOnly) {
  asio::io_context io;
  tcp::acceptor listener(io);
  // Port "0" avoids clashes with ports in use; the one the kernel chose is read back below.
  Status st = ListenOnAddress(listener, "127.0.0.1", "0");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(listener.local_endpoint().address().to_string(), "127.0.0.1");
  const uint16_t port = listener.local_endpoint().port();
  tcp::socket peer(io);
  boost::system::error_code ec;
  peer.connect({asio::ip::make_address("127.0.0.2"), port}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // Closes the socket after the failed connect, so that the next connect opens a fresh one.
  peer.close();
  peer.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(ListenOnAddressTest, Errors) {
  asio::io_context io;
  struct Case {
    const char* bind;
    const char* port;
    const char* error;
  } cases[] = {
      {"localhost", "25", "listen tcp localhost:25: not an IP address"},
      {"127.0.0.1", "x", "listen tcp 127.0.0.1:x: unknown port"},
      {"", "70000", "listen tcp :70000: unknown port"},
      {"192.0.2.1", "0", "listen tcp 192.0.2.1:0: bind: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    tcp::acceptor listener(io);
    Status st = ListenOnAddress(listener, c.bind, c.port);
    EXPECT_EQ(st.message(), c.error) << c.bind;
  }
}

TEST(AcceptConnectionsTest, HandsOnEverySocketUntilTheListenerCloses) {
  asio::io_context io;
  tcp::acceptor listener(io);
  ASSERT_TRUE(ListenOnAddress(listener, "127.0.0.1", "0").ok());
  const tcp::endpoint at = listener.local_endpoint();
  int accepted = 0;
  std::string fatal;
  AcceptConnections(
      listener, io,
      [&](tcp::socket socket) {
        EXPECT_TRUE(socket.is_open());
        // The loop still starts a third accept after this callback returns; it fails on the closed
        // acceptor and lets io.run() return.
        if (++accepted == 2) listener.close();
      },
      [&](Status st) { fatal = st.message(); });
  tcp::socket first(io), second(io);
  // Both connects finish before io.run() starts, because the kernel completes the handshakes and
  // queues the connections. One thread is therefore enough.
  first.connect(at);
  second.connect(at);
  io.run();  // returns once the closed listener's last accept has ended the loop
  EXPECT_EQ(accepted, 2);
  // Closing the listener is a normal end, so on_fatal must not have been called.
  EXPECT_EQ(fatal, "");
}

}  // namespace
}  // namespace rampart::net
