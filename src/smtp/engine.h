// The interfaces between the SMTP engine and the application that receives
// mail: the engine asks a MailBackend for a MailSession per connection and
// hands it the transaction's sender, recipients and message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"

namespace rampart::smtp {

// What the engine knows about a connection when it asks for a session.
struct ConnectionState {
  std::string remote_address;  // "ip:port" of the peer
  std::string hello_name;      // the name given in HELO/EHLO
};

// The ESMTP parameters of MAIL FROM that the engine understands.
struct MailOptions {
  std::optional<uint64_t> size;  // SIZE=, the declared message size
  std::string body;              // BODY=, "7BIT" or "8BITMIME" (upper-cased), or empty
  std::string auth;              // AUTH=, the submitter identity, as given
};

// One per connection, created by a MailBackend login. The engine calls it
// from one thread at a time. Errors are returned to the client: a Mail or
// Rcpt error as "451 4.0.0 <text>"; a Data error as "554 5.0.0 Error:
// transaction failed, blame it on the weather: <text>", or with "451 4.3.0"
// when its code is Unavailable (a failure that may pass: the sender retries).
class MailSession {
 public:
  virtual ~MailSession() = default;
  virtual Status Mail(std::string_view from, const MailOptions& options) = 0;
  // `to` is the path as the client wrote it, angle brackets included.
  virtual Status Rcpt(std::string_view to) = 0;
  // `message` is the whole message, dot-unstuffed, lines ending in CRLF.
  // May block (it may call other servers); the engine runs it off its socket threads.
  virtual Status Data(std::string_view message) = 0;
  // Called after each transaction and on RSET/EHLO/HELO.
  virtual void Reset() = 0;
  // Called once when the connection ends.
  virtual void Logout() = 0;
};

// Creates sessions. Thread-safe: called from every connection at once.
class MailBackend {
 public:
  virtual ~MailBackend() = default;
  // AUTH: an error is returned to the client as "454 4.7.0 <text>".
  virtual Result<std::unique_ptr<MailSession>> Login(const ConnectionState& state,
                                                     std::string_view username,
                                                     std::string_view password) = 0;
  // The first MAIL of a connection that did not authenticate.
  virtual Result<std::unique_ptr<MailSession>> AnonymousLogin(const ConnectionState& state) = 0;
};

// Engine settings; the defaults are the relay's.
struct EngineSettings {
  std::string domain = "localhost";
  size_t max_message_bytes = 1 << 20;  // after dot-unstuffing, CRLFs counted
  size_t max_recipients = 50;          // accepted RCPTs per transaction
  size_t max_command_line_bytes = 4096;  // without CRLF; room for long AUTH lines
  int64_t read_timeout_ms = 10'000;    // per read of a command or of message data
  int64_t write_timeout_ms = 10'000;   // per reply write
  // STARTTLS is announced and accepted only when the server has a TLS context.
  // With require_tls, AUTH and MAIL are refused until the session is encrypted.
  bool starttls = false;
  bool require_tls = false;
  // MAIL is refused until the session has authenticated.
  bool require_auth = false;
};

}  // namespace rampart::smtp
