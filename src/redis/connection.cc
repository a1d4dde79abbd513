/*
 * Speaks the Redis protocol over a non-blocking socket, plain or under TLS. Open makes a
 * connection in a fixed order: TCP connect, TLS handshake when a context is given, then AUTH and
 * SELECT, which already use the normal command path. On that path Append encodes commands into
 * out_, Flush pushes them out through WriteSome, and Read feeds what ReadSome receives to the
 * hiredis reader until a reply is complete. Replies carry no tag and match commands by order
 * alone, so a caller must Read once for each command it appended. A failed read or write sets
 * broken_, after which Flush and Read refuse to go on.
 */
#include "redis/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace rampart::redis {
namespace {

using Clock = std::chrono::steady_clock;

// Reads are taken in pieces of this size; a pipelined batch's replies are small.
constexpr size_t kReadChunk = 16 * 1024;

// The reader gives up ownership of each reply it returns; this deleter frees it, nested elements
// included, on each way out of Read.
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Copies a hiredis reply, arrays recursively, so that the result outlives the redisReply. Types
// without a case here, such as nil, keep the type a fresh Reply has. A top-level error reply does
// not get this far: Read turns it into a failed Result first.
Reply ToReply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kString;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(ToReply(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// Only inet_pton's verdict matters. The buffer is an in6_addr because the larger of the two
// address forms must fit in it.
bool IsIpAddress(const std::string& host) {
  in6_addr buf;
  return inet_pton(AF_INET, host.c_str(), &buf) == 1 || inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

// The brackets keep the port separable: ::1 with port 6379 gives [::1]:6379, which ParseEndpoint
// splits back into the same parts.
std::string Endpoint::ToString() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Splits at the last colon, since an IPv6 host has colons of its own: [::1]:6380 gives host ::1
// and port 6380, and :6380 gives 127.0.0.1.
Result<Endpoint> ParseEndpoint(std::string_view addr) {
  const std::string text(addr);
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Status::InvalidArgument("redis addr " + text + ": missing port");
  Endpoint e;
  e.host = std::string(addr.substr(0, colon));
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  if (e.host.empty()) e.host = "127.0.0.1";
  std::string_view port = addr.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), e.port);
  // The port must be digits to the very end, so "6379x" is refused, and so is an empty port, which
  // does not fall back to the default 6379.
  if (ec != std::errc() || p != port.data() + port.size() || e.port <= 0 || e.port > 65535) {
    return Status::InvalidArgument("redis addr " + text + ": invalid port");
  }
  return e;
}

std::string Seconds(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 keeps the leading zeros of the fraction: 2050 ms gives 1050, cut to "050", so
  // "2.050", and the loop below trims it to "2.05". Whole seconds have returned already, so the
  // trimming stops at a non-zero digit before the point.
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

Connection::Connection(Endpoint at, const ConnectOptions& options)
    : at_(std::move(at)), options_(options), reader_(redisReaderCreate()) {}

// SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the close
// here is needed.
Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& at, const ConnectOptions& options) {
  std::unique_ptr<Connection> c(new Connection(at, options));
  if (c->reader_ == nullptr) return Status::Internal(c->Where() + "out of memory");
  // One deadline covers connect and handshake together: a connect that takes 4 s of a 5 s
  // dial_timeout leaves 1 s for TLS. LogIn comes after it and runs on io_timeout.
  const Clock::time_point deadline = Clock::now() + options.dial_timeout;
  RETURN_IF_ERROR(c->Connect(deadline));
  if (options.tls != nullptr) RETURN_IF_ERROR(c->Handshake(deadline));
  RETURN_IF_ERROR(c->LogIn());
  return c;
}

Status Connection::Connect(Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at_.port);
  if (int rc = getaddrinfo(at_.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Status::Unavailable(Where() + "resolve: " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  Status last = Status::Unavailable(Where() + "no address");
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Status::Unavailable(Where() + "socket: " + std::strerror(errno));
      continue;
    }
    // Drops the socket of an address that failed before. fd_ must hold the new one before WaitFor,
    // which polls fd_.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Status::Unavailable(Where() + "connect: " + std::strerror(errno));
      continue;
    }
    Status ready = WaitFor(POLLOUT, deadline, "connect");
    if (!ready.ok()) {
      // The addresses share the deadline, so once it has passed there is no time left to try
      // another.
      if (ready.code() == StatusCode::kDeadlineExceeded) return ready;
      last = ready;
      continue;
    }
    // poll also reports a socket as writable when its connect failed; the outcome is in SO_ERROR.
    // A refused port shows up here as "connect: Connection refused".
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      last = Status::Unavailable(Where() + "connect: " + std::strerror(err));
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    // A failed wait on an earlier address has set broken_ through Fail; left set, it would make
    // Flush and Read refuse this working socket.
    broken_ = false;
    return Status::Ok();
  }
  broken_ = true;
  return last;
}

Status Connection::Handshake(Clock::time_point deadline) {
  ERR_clear_error();
  ssl_ = SSL_new(options_.tls->get());
  if (ssl_ == nullptr) return Fail(Status::Internal(Where() + "TLS: " + OpenSslReason("cannot make a session")));
  SSL_set_fd(ssl_, fd_);
  const std::string& name = options_.tls_server_name.empty() ? at_.host : options_.tls_server_name;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // The expected name goes into the verify parameters before SSL_connect, so that a mismatch
  // counts as a certificate failure. An IP address is matched against the certificate's address
  // entries and is not sent as SNI, which carries host names only.
  if (IsIpAddress(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  }
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) return Status::Ok();
    int err = SSL_get_error(ssl_, rc);
    // On a non-blocking socket SSL_connect stops whenever it needs the network and must be called
    // again once the socket is ready in the direction it named.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "TLS handshake"));
      continue;
    }
    std::string reason;
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) reason = std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    const int saved = errno;
    std::string why = OpenSslReason(err == SSL_ERROR_SYSCALL && saved != 0 ? std::strerror(saved)
                                                                           : "the server closed the connection");
    return Fail(Status::Unavailable(Where() + "TLS handshake: " + why + reason));
  }
}

// AUTH goes first because a server that demands a login refuses SELECT before it. When Call fails,
// broken_ tells the two causes apart: set, the connection itself failed and its error passes
// through; clear, the server answered with an error, which becomes a refusal with the server's
// text in it.
Status Connection::LogIn() {
  if (!options_.password.empty()) {
    CommandView auth{"AUTH"};
    if (!options_.username.empty()) auth.push_back(options_.username);
    auth.push_back(options_.password);
    Result<Reply> r = Call(auth);
    if (!r.has_value()) {
      if (broken_) return r.error();
      const std::string who = options_.username.empty() ? "" : " as user " + options_.username;
      return Fail(Status::Unauthenticated(Where() + "AUTH" + who + " refused: " + r.error().message()));
    }
  }
  if (options_.db != 0) {
    const std::string db = std::to_string(options_.db);
    Result<Reply> r = Call({"SELECT", db});
    if (!r.has_value()) {
      if (broken_) return r.error();
      return Fail(Status::FailedPrecondition(Where() + "SELECT " + db + " refused: " + r.error().message()));
    }
  }
  return Status::Ok();
}

// The doing text is more than wording: "connect" and "TLS handshake" select dial_timeout for the
// message, and other texts select io_timeout. Callers must spell these two exactly. With a
// dial_timeout of 500 ms the result reads "TLS handshake timed out after 0.5 s".
Status Connection::WaitFor(short events, Clock::time_point deadline, std::string_view doing) {
  for (;;) {
    // Computed again on each pass, so a signal that interrupts poll does not extend the wait. The
    // cast rounds down, so less than 1 ms left counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      const bool dialling = doing == "connect" || doing == "TLS handshake";
      const auto limit = dialling ? options_.dial_timeout : options_.io_timeout;
      return Fail(Status::DeadlineExceeded(Where() + std::string(doing) + " timed out after " + Seconds(limit) + " s"));
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return Status::Ok();  // ready, or an error the next call reports
    if (rc < 0 && errno != EINTR) return Fail(Status::Unavailable(Where() + "poll: " + std::strerror(errno)));
  }
}

// Tries the read before waiting. Under TLS this order is essential: OpenSSL may already hold
// decrypted bytes, for which poll on the socket would not wake.
Result<size_t> Connection::ReadSome(char* buf, size_t len, Clock::time_point deadline) {
  for (;;) {
    if (ssl_ == nullptr) {
      ssize_t n = ::recv(fd_, buf, len, 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return Fail(Status::Unavailable(Where() + "connection closed by the server"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Status::Unavailable(Where() + "read: " + std::strerror(errno)));
      }
      RETURN_IF_ERROR(WaitFor(POLLIN, deadline, "read"));
      continue;
    }
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(len));
    if (n > 0) return static_cast<size_t>(n);
    int err = SSL_get_error(ssl_, n);
    // A TLS read can need to write first, so the wait follows the direction OpenSSL asks for.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "read"));
      continue;
    }
    if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
      return Fail(Status::Unavailable(Where() + "connection closed by the server"));
    }
    return Fail(Status::Unavailable(Where() + "read: " + OpenSslReason(std::strerror(errno))));
  }
}

Result<size_t> Connection::WriteSome(const char* buf, size_t len, Clock::time_point deadline) {
  for (;;) {
    if (ssl_ == nullptr) {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
      // SIGPIPE, which by default ends the process.
      ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Fail(Status::Unavailable(Where() + "write: " + std::strerror(errno)));
      }
      RETURN_IF_ERROR(WaitFor(POLLOUT, deadline, "write"));
      continue;
    }
    ERR_clear_error();
    // SSL_write takes an int, hence the cap; Flush sends the rest. After a WANT result OpenSSL
    // expects the same data again, which holds because buf and len do not change within this loop.
    int n = SSL_write(ssl_, buf, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, "write"));
      continue;
    }
    // Taken before the SSL_read below, which may change errno.
    const std::string why = OpenSslReason(std::strerror(errno));
    // A server that refused us (no client certificate, say) sent its alert before the reset
    // that failed this write: its reason says more than the reset.
    char byte = 0;
    ERR_clear_error();
    if (SSL_read(ssl_, &byte, 1) <= 0 && ERR_peek_error() != 0) {
      return Fail(Status::Unavailable(Where() + "write: " + why + " (" + OpenSslReason("") + ")"));
    }
    return Fail(Status::Unavailable(Where() + "write: " + why));
  }
}

Status Connection::Fail(Status s) {
  broken_ = true;
  return s;
}

// Lengths travel with the pointers, so arguments may hold spaces or zero bytes: AUTH with the
// password "a b" is encoded as two arguments, of 4 and 3 bytes. The encoded bytes are copied into
// out_, so args need only last for this call.
void Connection::Append(const CommandView& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), argv.data(), lens.data());
  if (n > 0) out_.append(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
}

Status Connection::Flush() {
  if (broken_) return Status::Unavailable(Where() + "connection broken");
  while (out_sent_ < out_.size()) {
    // Each piece gets a fresh io_timeout, so a large batch may take longer in total as long as the
    // server keeps taking data. out_sent_ marks where the next piece starts after a partial write.
    ASSIGN_OR_RETURN(size_t n, WriteSome(out_.data() + out_sent_, out_.size() - out_sent_,
                                         Clock::now() + options_.io_timeout));
    out_sent_ += n;
  }
  out_.clear();
  out_sent_ = 0;
  return Status::Ok();
}

Result<Reply> Connection::Read() {
  if (broken_) return Status::Unavailable(Where() + "connection broken");
  // Unlike in Flush, one deadline spans the whole reply, however many pieces it arrives in.
  const Clock::time_point deadline = Clock::now() + options_.io_timeout;
  for (;;) {
    void* raw = nullptr;
    // Asks the reader before the socket: one chunk can hold several replies of a batch, and
    // waiting for more bytes while a complete reply sits in the reader could time out. A null raw
    // means the reply is still incomplete.
    if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
      return Fail(Status::Unavailable(Where() + "protocol error: " + reader_->errstr));
    }
    if (raw != nullptr) {
      std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(raw));
      // Does not go through Fail: an error reply is a complete reply, the stream is still in step,
      // and the replies after it can be read.
      if (reply->type == REDIS_REPLY_ERROR) return Status::Internal(std::string(reply->str, reply->len));
      return ToReply(*reply);
    }
    char buf[kReadChunk];
    ASSIGN_OR_RETURN(size_t n, ReadSome(buf, sizeof buf, deadline));
    redisReaderFeed(reader_, buf, n);
  }
}

// Needs a connection with no unread replies, since Read returns the oldest one. Commands appended
// earlier are flushed along with this one.
Result<Reply> Connection::Call(const CommandView& args) {
  Append(args);
  RETURN_IF_ERROR(Flush());
  return Read();
}

// Meant for an idle connection with no reply outstanding, as waiting plain bytes count as a
// hang-up. It reports only through its result and leaves broken_ alone.
bool Connection::PeerHungUp() {
  char byte = 0;
  // MSG_PEEK leaves the byte in the socket, so that OpenSSL still finds its record whole. A quiet,
  // open connection gives EAGAIN here and so false below.
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  if (ssl_ == nullptr) return true;  // a reply nobody asked for: out of step
  // TLS records may arrive unasked (session tickets after the handshake, or the
  // server's close): let OpenSSL take them without blocking.
  ERR_clear_error();
  int r = SSL_read(ssl_, &byte, 1);
  if (r > 0) return true;
  int err = SSL_get_error(ssl_, r);
  // A WANT result means that the waiting records held no application data, a session ticket for
  // example, and the connection is still usable.
  return err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
}

}  // namespace rampart::redis
