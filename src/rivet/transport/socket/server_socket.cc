/*
 * Listens on a TCP address and hands out each accepted connection as a Socket, either by a
 * blocking call or through a callback on the acceptor's executor. Listen must succeed before
 * connections can be accepted. Two atomic flags, one for listening and one for closed, carry the
 * state between threads. Close only shuts the listener down, so calls under way can end with a
 * closed error while the descriptor stays valid until destruction.
 */
#include <sys/socket.h>

#include <climits>
#include <fstream>

#include <boost/asio/post.hpp>

#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The system's largest listen backlog.
int MaxBacklog() {
  // Falls back to SOMAXCONN when the file cannot be read or holds no positive number; a value too
  // large for int is capped.
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (f >> n && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  return SOMAXCONN;
}

}  // namespace

ServerSocket::ServerSocket(asio::io_context& io) : acceptor_(io) {}

ServerSocket::~ServerSocket() {
  boost::system::error_code ec;
  acceptor_.close(ec);
}

Status ServerSocket::ClosedError() const {
  return Status::FailedPrecondition("accept tcp " + Addr() + ": " + std::string(kClosedConnectionText));
}

Status ServerSocket::Listen(std::string_view network, std::string_view addr) {
  if (listening_.load(std::memory_order_acquire)) return Status::FailedPrecondition("listen: already listening");
  ASSIGN_OR_RETURN(tcp::endpoint ep, ResolveTcp(network, addr));
  boost::system::error_code ec;
  const char* step = "socket";
  acceptor_.open(ep.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    // Lets a restarted server bind its port while old connections on it are still in TIME_WAIT. It
    // must be set before bind.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor_.bind(ep, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(MaxBacklog(), ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    // Closing puts the acceptor back to unopened, so a later Listen can open it again, even for
    // the other address family.
    acceptor_.close(ignored);
    return Status::Unavailable("listen " + std::string(network) + " " + std::string(addr) + ": " + step + ": " +
                               ec.message());
  }
  // Set last, with release order, so a thread that sees true also sees the fully opened acceptor.
  listening_.store(true, std::memory_order_release);
  return Status::Ok();
}

Result<std::unique_ptr<Transporter>> ServerSocket::Accept() {
  if (closed_.load(std::memory_order_acquire)) return ClosedError();
  if (!listening_.load(std::memory_order_acquire)) return Status::FailedPrecondition("accept: not listening");
  while (true) {
    tcp::socket peer(acceptor_.get_executor());
    boost::system::error_code ec;
    acceptor_.accept(peer, ec);
    if (!ec) return std::unique_ptr<Transporter>(std::make_unique<Socket>(std::move(peer)));
    // Checked before the error code, because Close makes accept fail and that must be reported as
    // closed, not as a system error.
    if (closed_.load(std::memory_order_acquire)) return ClosedError();
    // These concern one aborted connection or a signal, not the listener, so the loop accepts
    // again.
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    return Status::Unavailable("accept tcp " + Addr() + ": " + ec.message());
  }
}

void ServerSocket::AsyncAccept(std::function<void(Result<std::unique_ptr<Socket>>)> done) {
  if (closed_.load(std::memory_order_acquire) || !listening_.load(std::memory_order_acquire)) {
    Status st = closed_.load() ? ClosedError() : Status::FailedPrecondition("accept: not listening");
    // Posted rather than called here, so done never runs inside AsyncAccept, where the caller may
    // hold locks.
    asio::post(acceptor_.get_executor(), [done = std::move(done), st = std::move(st)] { done(st); });
    return;
  }
  acceptor_.async_accept([this, done = std::move(done)](const boost::system::error_code& ec, tcp::socket peer) {
    if (!ec) return done(std::make_unique<Socket>(std::move(peer)));
    if (closed_.load(std::memory_order_acquire)) return done(ClosedError());
    done(Status::Unavailable("accept tcp " + Addr() + ": " + ec.message()));
  });
}

Status ServerSocket::Close() {
  // Before Listen this does nothing and leaves closed_ unset, so the socket can still be used.
  if (!listening_.load(std::memory_order_acquire)) return Status::Ok();
  // The flag is set before the shutdown so that a woken Accept already sees it; exchange lets one
  // caller through.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Status::Ok();
  // Shutting the listener down wakes a waiting Accept (and a pending
  // AsyncAccept); the descriptor is released by the destructor.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  return Status::Ok();
}

// Asks the kernel for the bound address, so after listening on port 0 this gives the port actually
// chosen. Empty before Listen or if the query fails.
std::string ServerSocket::Addr() const {
  if (!listening_.load(std::memory_order_acquire)) return "";
  boost::system::error_code ec;
  tcp::endpoint ep = acceptor_.local_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

}  // namespace rampart::rivet
