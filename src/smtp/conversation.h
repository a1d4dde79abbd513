// The SMTP protocol state machine of one connection: command and data lines
// in, reply text out. No I/O: the connection (server.h) feeds it lines and
// writes what it returns, and runs MailSession::Data where it may block.
//
// States: greeted -> (HELO/EHLO) ready -> (MAIL) mail -> (RCPT) rcpt ->
// (DATA) data -> delivering -> ready. AUTH PLAIN without an initial response
// passes through an auth state waiting for the "334" continuation line.
// STARTTLS (when the settings offer it) hands the connection to the TLS
// handshake; OnTlsStarted then forgets everything the plain session said.
// Not thread-safe: one per connection, used on its strand.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "smtp/engine.h"

namespace rampart::smtp {

class Conversation {
 public:
  enum class Action {
    kContinue,  // write the replies, read on
    kDeliver,   // run session().Data(message()) off the socket thread, then OnDelivered
    kClose,     // write the replies, then close the connection
    kStartTls,  // write the replies, drop buffered input, run the TLS handshake, then OnTlsStarted
  };

  // `backend` must outlive the conversation.
  Conversation(MailBackend& backend, const EngineSettings& settings, std::string remote_address);
  ~Conversation();  // Logs the session out.

  // "220 <domain> ESMTP Service Ready\r\n"
  std::string Greeting() const;

  // One input line without its line end; appends CRLF-terminated replies to `out`.
  Action OnLine(std::string_view line, std::string& out);

  // A line longer than the line limit was read and dropped (up to its line end).
  Action OnLineTooLong(std::string& out);

  // The line limit for the next line: a command line, or a data line.
  size_t max_line_bytes() const;

  // After kDeliver: the session and the message to pass to MailSession::Data.
  MailSession& session() { return *session_; }
  const std::string& message() const { return message_; }

  // The outcome of MailSession::Data; ends the transaction and appends the reply.
  void OnDelivered(const Status& status, std::string& out);

  // After a successful handshake: back to the greeted state without session,
  // authentication or hello name; the client must EHLO again.
  void OnTlsStarted();

  bool in_data() const { return state_ == State::kData; }

 private:
  enum class State { kGreeted, kReady, kMail, kRcpt, kData, kDelivering, kAuth };

  Action OnCommand(std::string_view line, std::string& out);
  void OnDataLine(std::string_view line, Action& action, std::string& out);
  void Hello(const std::string& verb, const std::string& arg, std::string& out);
  void Auth(const std::string& arg, std::string& out);
  void AuthResponse(std::string_view line, std::string& out);
  void AuthPlain(std::string_view decoded, std::string& out);
  void Mail(const std::string& arg, std::string& out);
  void Rcpt(const std::string& arg, std::string& out);
  void Data(const std::string& arg, std::string& out);
  Action StartTls(const std::string& arg, std::string& out);
  void EndTransaction();
  bool NeedsTls() const;
  bool EnsureSession(std::string& out);
  void ReplaceSession(std::unique_ptr<MailSession> session);

  MailBackend& backend_;
  const EngineSettings settings_;
  ConnectionState conn_;
  State state_ = State::kGreeted;
  bool authenticated_ = false;
  bool tls_active_ = false;
  size_t recipients_ = 0;
  std::string message_;
  bool message_too_big_ = false;
  std::unique_ptr<MailSession> session_;
};

}  // namespace rampart::smtp
