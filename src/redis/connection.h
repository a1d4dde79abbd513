// One connection to a Redis server (or a sentinel): TCP, or TLS over it, with
// hiredis's command formatter and reply reader on top. Every wait has a
// deadline, and every failure names the server ("redis HOST:PORT: ...").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "redis/reply.h"
#include "redis/tls.h"

struct redisReader;
struct ssl_st;

namespace rampart::redis {

// Where a server listens.
struct Endpoint {
  std::string host = "127.0.0.1";
  int port = 6379;

  // "host:port", an IPv6 host in brackets.
  std::string ToString() const;
  bool operator==(const Endpoint&) const = default;
};

// "host:port" (an IPv6 host in brackets); an empty host is 127.0.0.1.
Result<Endpoint> ParseEndpoint(std::string_view addr);

// How a connection is made and logged in.
struct ConnectOptions {
  std::chrono::milliseconds dial_timeout{5000};  // TCP and TLS handshakes together
  std::chrono::milliseconds io_timeout{3000};    // each wait for a reply or for room to write
  std::string username;                          // empty: AUTH with the password only
  std::string password;                          // empty: no AUTH
  int64_t db = 0;                                // SELECT when not 0
  const TlsContext* tls = nullptr;               // null: plain TCP; must outlive the connection
  std::string tls_server_name;                   // checked against the certificate; empty: the host
};

// "3", "0.5": a time-out in seconds as the error texts give it.
std::string Seconds(std::chrono::milliseconds d);

// Not thread-safe: one user at a time (the pool hands it to one caller).
class Connection {
 public:
  // Connects, shakes hands (TLS), logs in (AUTH) and selects the database.
  // Unavailable or DeadlineExceeded when the server cannot be reached in time;
  // Unauthenticated when it refuses the login (AUTH), FailedPrecondition when it refuses the
  // SELECT of the database (its reason kept in both).
  static Result<std::unique_ptr<Connection>> Open(const Endpoint& at, const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Encodes one command into the output buffer (nothing is sent yet).
  void Append(const CommandView& args);
  // Bytes encoded and not yet written.
  size_t buffered() const { return out_.size() - out_sent_; }
  // Writes the whole output buffer.
  Status Flush();
  // The next reply: an error reply is a failed Result with the server's text
  // (kInternal); a failed read (kUnavailable, kDeadlineExceeded) breaks the
  // connection.
  Result<Reply> Read();

  // One command, flushed, and its reply.
  Result<Reply> Call(const CommandView& args);

  // Whether a read or write has failed: the connection must be dropped.
  bool broken() const { return broken_; }
  // Whether the server has closed the connection while it sat idle.
  bool PeerHungUp();
  const Endpoint& endpoint() const { return at_; }

 private:
  Connection(Endpoint at, const ConnectOptions& options);  // only via Open()

  Status Connect(std::chrono::steady_clock::time_point deadline);
  Status Handshake(std::chrono::steady_clock::time_point deadline);
  Status LogIn();
  // Waits until the socket is readable (POLLIN) or writable (POLLOUT), at most until `deadline`.
  Status WaitFor(short events, std::chrono::steady_clock::time_point deadline, std::string_view doing);
  Result<size_t> ReadSome(char* buf, size_t len, std::chrono::steady_clock::time_point deadline);
  Result<size_t> WriteSome(const char* buf, size_t len, std::chrono::steady_clock::time_point deadline);
  Status Fail(Status s);
  std::string Where() const { return "redis " + at_.ToString() + ": "; }

  const Endpoint at_;
  const ConnectOptions options_;
  int fd_ = -1;           // non-blocking; every wait is a poll with a deadline
  ssl_st* ssl_ = nullptr;
  redisReader* reader_ = nullptr;
  std::string out_;
  size_t out_sent_ = 0;
  bool broken_ = false;
};

}  // namespace rampart::redis
