// The socket transport: TCP connections (Socket) and listeners (ServerSocket)
// over Boost.Asio sockets, usable both blocking and from an event loop.
//
// Threads. A Socket is read by one task at a time and written by any number:
// Write holds the socket's write lock until its whole array is on the wire,
// so frames from concurrent writers never interleave. Close may come from any
// thread at any time; it shuts the connection down, which wakes a blocked
// Read/Write/AsyncFill, and every later Read/Write fails with a text that
// contains "use of closed network connection". The file descriptor itself is
// released when the object is destroyed, so no call can ever touch a reused
// descriptor.
//
// Blocking calls: Dial, Read (only when the read buffer is empty), Write,
// ServerSocket::Accept. They wait in poll(2), so they are safe on sockets that
// Asio has switched to non-blocking mode. Never blocking: Close, Buffered,
// Consume, AsyncFill, AsyncAccept, the address getters.
//
// Reading is buffered: one socket read fills the connection's read buffer
// (kReadBufferSize) with as many frames as have arrived, and Read serves the
// protocol's small exact reads from it. Reads of at least half the buffer
// with nothing buffered go straight to the socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "rivet/transporter.h"

namespace rampart::rivet {

// The io_context that sockets made without one are bound to. rivet never
// runs it itself; an event-loop server runs it (AsyncFill/AsyncAccept
// handlers run there). SetSocketIoContext replaces it before first use.
boost::asio::io_context& SocketIoContext();
void SetSocketIoContext(boost::asio::io_context& io);

class Socket final : public Transporter {
 public:
  static constexpr size_t kReadBufferSize = 64 * 1024;
  static constexpr int kKeepAliveSeconds = 15;

  explicit Socket(boost::asio::io_context& io = SocketIoContext());
  // Takes an accepted connection and applies the connection options
  // (TCP_NODELAY, keep-alive 15 s idle and interval).
  explicit Socket(boost::asio::ip::tcp::socket connected);
  ~Socket() override;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  Status Close() override;
  Status Dial(std::string_view network, std::string_view addr) override;
  std::string LocalAddr() const override;
  Result<size_t> Read(std::span<char> p) override;
  std::string RemoteAddr() const override;
  Result<size_t> Write(std::string_view p) override;

  // Event-loop reading. Reads at least one byte into the read buffer without
  // blocking the caller; `done` then runs on an io_context thread with OK,
  // ErrEOF(), the closed-connection error or the socket's failure. At most one
  // AsyncFill at a time, and no Read while it is pending. The Socket must
  // stay alive until `done` has run (hold it in a shared_ptr that `done`
  // captures); Close makes a pending fill finish promptly.
  void AsyncFill(std::function<void(Status)> done);
  // Bytes read ahead and not consumed yet; valid until the next fill or Read.
  std::string_view Buffered() const { return {buf_.get() + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n < end_ - begin_ ? n : end_ - begin_; }

  boost::asio::ip::tcp::socket& AsioSocket() { return sock_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  Status ClosedError(std::string_view op) const;
  Status SysError(std::string_view op, int err) const;
  void EnsureBuffer();
  void ReleaseBufferIfEmpty();  // an idle connection holds no read buffer
  Result<size_t> RecvSome(char* p, size_t n);  // blocking, one recv
  void ApplyOptions();

  boost::asio::ip::tcp::socket sock_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  base::Mutex write_mu_;
  // Read buffer: bytes [begin_, end_) are unread.
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class ServerSocket final : public ServerTransporter {
 public:
  explicit ServerSocket(boost::asio::io_context& io = SocketIoContext());
  ~ServerSocket() override;
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Blocking; the returned Transporter is a Socket.
  Result<std::unique_ptr<Transporter>> Accept() override;
  Status Close() override;
  // SO_REUSEADDR and the system's largest backlog.
  Status Listen(std::string_view network, std::string_view addr) override;
  std::string Addr() const override;

  // Event-loop accepting: `done` runs on an io_context thread with the new
  // connection (bound to the listener's io_context) or the failure (the
  // closed-connection error after Close). One AsyncAccept at a time; the
  // ServerSocket must stay alive until `done` has run.
  void AsyncAccept(std::function<void(Result<std::unique_ptr<Socket>>)> done);

  boost::asio::ip::tcp::acceptor& AsioAcceptor() { return acceptor_; }

 private:
  Status ClosedError() const;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> closed_{false};
};

// "host:port" parsed into an endpoint, with name resolution for host names;
// an empty host means every interface. `network` is "tcp", "tcp4" or "tcp6".
Result<boost::asio::ip::tcp::endpoint> ResolveTcp(std::string_view network, std::string_view addr);
// "host:port", IPv6 hosts in brackets.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace rampart::rivet
