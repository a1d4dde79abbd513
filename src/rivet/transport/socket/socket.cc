/*
 * Moves bytes over one TCP connection for blocking callers and for an event loop, which share one
 * read buffer. Bytes enter through RecvSome or AsyncFill, sit in buf_ between begin_ and end_, and
 * leave through Read or Consume; large reads bypass the buffer. A connection must exist first,
 * from Dial or from the socket handed to the constructor. Close sets closed_ before shutting the
 * connection down, so a call woken by it can tell a local close from EOF or a system failure.
 * Buffers come from a per-thread cache and return to it when a fill finds nothing unread.
 */
#include "rivet/transport/socket/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "base/mutex.h"

namespace rampart::rivet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::atomic<asio::io_context*> g_io{nullptr};

// Waits until `fd` is ready for `events` (the socket may be non-blocking
// because Asio uses it).
void WaitReady(int fd, short events) {
  pollfd pfd{fd, events, 0};
  // No timeout: a quiet peer can hold the caller here indefinitely. poll also returns on hang-up
  // or error, whatever was asked for, so a shutdown ends the wait and the caller must retry its
  // call to learn the outcome.
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

asio::io_context& SocketIoContext() {
  asio::io_context* io = g_io.load(std::memory_order_acquire);
  if (io != nullptr) return *io;
  // Never destroyed: sockets that outlive static destruction (a server still
  // held at exit) must not find their io_context gone.
  static asio::io_context* fallback = new asio::io_context();
  asio::io_context* expected = nullptr;
  // Installs the fallback only if the pointer is still null. If SetSocketIoContext won the race,
  // the exchange fails and the reload below returns its context, so both callers agree.
  g_io.compare_exchange_strong(expected, fallback, std::memory_order_acq_rel);
  return *g_io.load(std::memory_order_acquire);
}

// Affects later lookups only; sockets already built stay bound to the context they were given.
void SetSocketIoContext(asio::io_context& io) { g_io.store(&io, std::memory_order_release); }

Socket::Socket(asio::io_context& io) : sock_(io) {}

Socket::Socket(tcp::socket connected) : sock_(std::move(connected)) {
  connected_.store(sock_.is_open(), std::memory_order_release);
  if (sock_.is_open()) ApplyOptions();
}

Socket::~Socket() {
  boost::system::error_code ec;
  sock_.close(ec);
}

// Best effort: a refused option is ignored and the connection still works.
void Socket::ApplyOptions() {
  boost::system::error_code ec;
  sock_.set_option(tcp::no_delay(true), ec);
  sock_.set_option(asio::socket_base::keep_alive(true), ec);
  const int secs = kKeepAliveSeconds;
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A local close is FailedPrecondition while SysError gives Unavailable, so the status code alone
// separates them.
Status Socket::ClosedError(std::string_view op) const {
  return Status::FailedPrecondition(std::string(op) + " tcp " + LocalAddr() + "->" + RemoteAddr() + ": " +
                                    std::string(kClosedConnectionText));
}

Status Socket::SysError(std::string_view op, int err) const {
  return Status::Unavailable(std::string(op) + " tcp " + LocalAddr() + "->" + RemoteAddr() + ": " +
                             std::strerror(err));
}

Status Socket::Close() {
  // A socket that never connected is not marked closed, so Dial can still be used on it.
  if (!connected_.load(std::memory_order_acquire)) return Status::Ok();
  // The exchange lets one caller through to the shutdown; repeated or concurrent calls return OK.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Status::Ok();
  // Shutting down wakes every blocked or pending read and write; the
  // descriptor is released by the destructor, when no call can use it.
  ::shutdown(sock_.native_handle(), SHUT_RDWR);
  return Status::Ok();
}

Status Socket::Dial(std::string_view network, std::string_view addr) {
  if (connected_.load(std::memory_order_acquire)) return Status::FailedPrecondition("dial: already connected");
  ASSIGN_OR_RETURN(tcp::endpoint ep, ResolveTcp(network, addr));
  boost::system::error_code ec;
  sock_.connect(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    // Closing drops the failed descriptor; connected_ is still false, so Dial may be tried again.
    sock_.close(ignored);
    return Status::Unavailable("dial " + std::string(network) + " " + std::string(addr) + ": " + ec.message());
  }
  connected_.store(true, std::memory_order_release);
  ApplyOptions();
  return Status::Ok();
}

// Empty when the endpoint can't be read, as on an unconnected socket; error texts then show a
// blank address.
std::string Socket::LocalAddr() const {
  boost::system::error_code ec;
  tcp::endpoint ep = sock_.local_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

std::string Socket::RemoteAddr() const {
  boost::system::error_code ec;
  tcp::endpoint ep = sock_.remote_endpoint(ec);
  return ec ? std::string() : FormatEndpoint(ep);
}

namespace {

// Read buffers of idle connections go back to a small per-thread cache, so
// that a crowd of idle peers costs no read buffer each: a buffer is held only
// while bytes are waiting to be consumed. Connections stay on one event-loop
// thread, so the cache of that thread serves them.
class ReadBufferCache {
 public:
  std::unique_ptr<char[]> Take() {
    if (free_.empty()) return std::make_unique<char[]>(Socket::kReadBufferSize);
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    // Caps each thread's cache at 16 buffers of 64 KiB, 1 MiB in all; a buffer beyond that is
    // freed when b goes out of scope. Reused buffers keep old bytes, so only [begin_, end_) has
    // meaning.
    if (b && free_.size() < kMaxIdle) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::vector<std::unique_ptr<char[]>> free_;
};

ReadBufferCache& ThreadReadBuffers() {
  thread_local ReadBufferCache cache;
  return cache;
}

}  // namespace

void Socket::EnsureBuffer() {
  if (!buf_) buf_ = ThreadReadBuffers().Take();
}

void Socket::ReleaseBufferIfEmpty() {
  if (buf_ && begin_ == end_) {
    ThreadReadBuffers().Give(std::move(buf_));
    begin_ = end_ = 0;
  }
}

Result<size_t> Socket::RecvSome(char* p, size_t n) {
  const int fd = sock_.native_handle();
  while (true) {
    if (IsClosed()) return ClosedError("read");
    ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    // The local shutdown also makes recv return 0, so closed_ decides between the closed error and
    // a real EOF from the peer.
    if (r == 0) return IsClosed() ? ClosedError("read") : ErrEOF();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd, POLLIN);
      continue;
    }
    int err = errno;
    return IsClosed() ? ClosedError("read") : SysError("read", err);
  }
}

// May return less than asked: with 10 bytes buffered and room for 16 it returns 10 without
// touching the socket.
Result<size_t> Socket::Read(std::span<char> p) {
  if (IsClosed()) return ClosedError("read");
  if (p.empty()) return size_t{0};
  if (begin_ == end_) {
    if (!connected_.load(std::memory_order_acquire)) return Status::FailedPrecondition("read: not connected");
    // From 32768 bytes up, receiving straight into the caller's memory saves a copy. This is
    // correct only while nothing is buffered, or bytes would arrive out of order.
    if (p.size() >= kReadBufferSize / 2) return RecvSome(p.data(), p.size());
    EnsureBuffer();
    begin_ = end_ = 0;
    ASSIGN_OR_RETURN(size_t n, RecvSome(buf_.get(), kReadBufferSize));
    end_ = n;
  }
  const size_t n = std::min(p.size(), end_ - begin_);
  std::memcpy(p.data(), buf_.get() + begin_, n);
  begin_ += n;
  return n;
}

Result<size_t> Socket::Write(std::string_view p) {
  // Close doesn't take this lock, so it can interrupt a writer blocked below.
  base::MutexLock lock(write_mu_);
  if (IsClosed()) return ClosedError("write");
  if (!connected_.load(std::memory_order_acquire)) return Status::FailedPrecondition("write: not connected");
  const int fd = sock_.native_handle();
  size_t done = 0;
  while (done < p.size()) {
    // Without MSG_NOSIGNAL, writing to a broken connection would raise SIGPIPE, which ends the
    // process by default. A send may be partial: if 60000 of 100000 bytes go out, the next pass
    // sends the remaining 40000.
    ssize_t r = ::send(fd, p.data() + done, p.size() - done, MSG_NOSIGNAL);
    if (r >= 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitReady(fd, POLLOUT);
      if (IsClosed()) return ClosedError("write");
      continue;
    }
    int err = errno;
    // Bytes already sent are not reported, so after an error the caller can't know how much of p
    // went out.
    return IsClosed() ? ClosedError("write") : SysError("write", err);
  }
  return p.size();
}

void Socket::AsyncFill(std::function<void(Status)> done) {
  if (IsClosed() || !connected_.load(std::memory_order_acquire)) {
    Status st = IsClosed() ? ClosedError("read") : Status::FailedPrecondition("read: not connected");
    // Posted rather than called, so done never runs inside the caller's own AsyncFill call.
    asio::post(sock_.get_executor(), [done = std::move(done), st = std::move(st)] { done(st); });
    return;
  }
  if (begin_ == end_) {
    // Nothing is waiting: hold no buffer until the peer sends again.
    ReleaseBufferIfEmpty();
    // Waits for readiness only, so no memory is tied up; the buffer is taken once bytes have
    // arrived.
    sock_.async_wait(tcp::socket::wait_read, [this, done = std::move(done)](const boost::system::error_code& ec) {
      if (IsClosed()) return done(ClosedError("read"));
      if (ec) {
        return done(Status::Unavailable("read tcp " + LocalAddr() + "->" + RemoteAddr() + ": " + ec.message()));
      }
      EnsureBuffer();
      // MSG_DONTWAIT keeps a false readiness report from blocking the event-loop thread.
      ssize_t r = ::recv(sock_.native_handle(), buf_.get(), kReadBufferSize, MSG_DONTWAIT);
      if (r > 0) {
        // begin_ is 0 here because the buffer was released before the wait, so end_ equals the
        // byte count.
        end_ = static_cast<size_t>(r);
        return done(Status::Ok());
      }
      if (r == 0) return done(IsClosed() ? ClosedError("read") : ErrEOF());
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return AsyncFill(std::move(done));  // spurious wake
      done(IsClosed() ? ClosedError("read") : SysError("read", err));
    });
    return;
  }
  EnsureBuffer();
  // Slides a partial frame to the front to make room behind it: begin_ 100 and end_ 150 become 0
  // and 50, leaving 65486 bytes free. Views from Buffered are invalid afterwards.
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With no room left a read could bring in nothing, so this case completes without one.
  if (end_ == kReadBufferSize) {  // full: the caller has not consumed anything
    asio::post(sock_.get_executor(), [done = std::move(done)] { done(Status::Ok()); });
    return;
  }
  sock_.async_read_some(asio::buffer(buf_.get() + end_, kReadBufferSize - end_),
                        [this, done = std::move(done)](const boost::system::error_code& ec, size_t n) {
                          end_ += n;
                          // Bytes that arrived take precedence over an error reported with them.
                          if (n > 0) return done(Status::Ok());
                          if (IsClosed()) return done(ClosedError("read"));
                          if (ec == asio::error::eof) return done(ErrEOF());
                          done(Status::Unavailable("read tcp " + LocalAddr() + "->" + RemoteAddr() + ": " +
                                                   ec.message()));
                        });
}

}  // namespace rampart::rivet
