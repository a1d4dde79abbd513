/*
 * Holds the server's side of one SMTP dialogue as a state machine that does no network I/O itself.
 * The connection passes in each line, sends what was appended to `out` and carries out the
 * returned Action. A mail moves state_ from kReady through kMail, kRcpt and kData to kDelivering,
 * where it stays until OnDelivered is told the outcome. The backend's session is opened by AUTH or
 * by the first MAIL and is kept from one mail to the next.
 */
#include "smtp/conversation.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "smtp/command.h"
#include "smtp/replies.h"

namespace rampart::smtp {
namespace {

// Appends rather than assigns, so that several lines can gather in one buffer, as the EHLO reply
// does.
void Reply(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

// A reply carrying a backend's error text: line ends in the text would end
// the reply early and inject lines of their own, so they become blanks.
void Reply(std::string& out, std::string_view prefix, std::string_view text) {
  out += prefix;
  // Each character is replaced by itself or one blank, so "no\r\nuser" is sent as "no", two blanks
  // and "user".
  for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

}  // namespace

Conversation::Conversation(MailBackend& backend, const EngineSettings& settings,
                           std::string remote_address)
    : backend_(backend), settings_(settings) {
  conn_.remote_address = std::move(remote_address);
}

// Covers connections that end without QUIT as well, as QUIT itself does not log the session out.
Conversation::~Conversation() {
  if (session_) session_->Logout();
}

std::string Conversation::Greeting() const {
  return fmt::format("220 {} ESMTP Service Ready\r\n", settings_.domain);
}

size_t Conversation::max_line_bytes() const {
  // A data line may be as long as the whole message (plus a stuffed dot);
  // anything longer makes the message too big anyway.
  return state_ == State::kData ? settings_.max_message_bytes + 1
                                : settings_.max_command_line_bytes;
}

// The state is looked at before the line is parsed, so that a message line reading "QUIT" is
// content and not a command.
Conversation::Action Conversation::OnLine(std::string_view line, std::string& out) {
  Action action = Action::kContinue;
  switch (state_) {
    case State::kData:
      OnDataLine(line, action, out);
      return action;
    case State::kAuth:
      AuthResponse(line, out);
      return action;
    case State::kDelivering:
      return action;  // the connection does not feed lines while delivering
    default:
      return OnCommand(line, out);
  }
}

Conversation::Action Conversation::OnLineTooLong(std::string& out) {
  // No reply here: in the data phase the client expects one only after the final dot, where
  // OnDataLine refuses the message because of this flag.
  if (state_ == State::kData) {
    message_too_big_ = true;
    message_.clear();
    message_.shrink_to_fit();
    return Action::kContinue;
  }
  if (state_ == State::kAuth) state_ = State::kReady;  // the continuation is dropped
  Reply(out, kReplyLineTooLong);
  return Action::kContinue;
}

Conversation::Action Conversation::OnCommand(std::string_view line, std::string& out) {
  CommandLine cmd = ParseCommandLine(line);
  // Already upper-cased by ParseCommandLine, so the exact comparisons below also match "ehlo" or
  // "Mail".
  const std::string& v = cmd.verb;
  if (v == "EHLO" || v == "HELO") {
    Hello(v, cmd.arg, out);
  } else if (v == "QUIT") {
    Reply(out, kReplyBye);
    return Action::kClose;
  } else if (v == "NOOP") {
    Reply(out, kReplyOk);
  } else if (v == "RSET") {
    // EndTransaction ends in kReady. Without this test a client could send RSET in place of EHLO
    // and go straight on to MAIL.
    if (state_ != State::kGreeted) EndTransaction();
    Reply(out, kReplyOk);
  } else if (v == "VRFY") {
    Reply(out, kReplyVrfy);
  } else if (v == "AUTH") {
    Auth(cmd.arg, out);
  } else if (v == "MAIL") {
    Mail(cmd.arg, out);
  } else if (v == "RCPT") {
    Rcpt(cmd.arg, out);
  } else if (v == "DATA") {
    Data(cmd.arg, out);
    if (state_ == State::kData) return Action::kContinue;
  } else if (v == "STARTTLS" && settings_.starttls) {
    // Reached only when the settings offer STARTTLS; otherwise the verb falls through to the "not
    // implemented" list below.
    return StartTls(cmd.arg, out);
  } else if (v == "EXPN" || v == "HELP" || v == "TURN" || v == "ETRN" || v == "STARTTLS" ||
             v == "BDAT" || v == "SEND" || v == "SOML" || v == "SAML") {
    Reply(out, kReplyNotImplemented);
  } else {
    Reply(out, kReplyUnknownCommand);
  }
  return Action::kContinue;
}

void Conversation::Hello(const std::string& verb, const std::string& arg, std::string& out) {
  if (arg.empty()) {
    Reply(out, verb == "EHLO" ? kReplyEhloSyntax : kReplyHeloSyntax);
    return;
  }
  // A new greeting resets any transaction but keeps the authentication.
  if (state_ != State::kGreeted) EndTransaction();
  conn_.hello_name = arg;
  state_ = State::kReady;
  if (verb == "HELO") {
    Reply(out, fmt::format("250 {} Hello", settings_.domain));
    return;
  }
  // "250-" announces a further line and "250 " with a blank ends the reply, so the SIZE line must
  // stay last and new extensions go above it.
  Reply(out, fmt::format("250-{} Hello", settings_.domain));
  Reply(out, "250-PIPELINING");
  Reply(out, "250-8BITMIME");
  Reply(out, "250-ENHANCEDSTATUSCODES");
  if (settings_.starttls && !tls_active_) Reply(out, "250-STARTTLS");
  Reply(out, "250-AUTH PLAIN");
  Reply(out, fmt::format("250 SIZE {}", settings_.max_message_bytes));
}

Conversation::Action Conversation::StartTls(const std::string& arg, std::string& out) {
  std::string_view refusal;
  if (state_ == State::kGreeted) refusal = kReplyNeedHello;
  else if (tls_active_) refusal = kReplyTlsActive;
  else if (!arg.empty()) refusal = kReplyStartTlsSyntax;
  if (!refusal.empty()) {
    Reply(out, refusal);
    return Action::kContinue;
  }
  Reply(out, kReplyReadyForTls);
  // Changes no state yet. The connection has to send the reply in the clear, do the handshake and
  // then call OnTlsStarted.
  return Action::kStartTls;
}

void Conversation::OnTlsStarted() {
  // What the client said in the clear is forgotten (RFC 3207, 4.2).
  EndTransaction();
  if (session_) session_->Logout();
  session_.reset();
  authenticated_ = false;
  conn_.hello_name.clear();
  // Must come after EndTransaction, which sets kReady. The client has to greet again and, with the
  // login dropped above, authenticate again.
  state_ = State::kGreeted;
  tls_active_ = true;
}

bool Conversation::NeedsTls() const { return settings_.require_tls && !tls_active_; }

void Conversation::Auth(const std::string& arg, std::string& out) {
  if (NeedsTls()) return Reply(out, kReplyNeedTls);
  if (state_ == State::kGreeted) return Reply(out, kReplyNeedHello);
  if (authenticated_) return Reply(out, kReplyAlreadyAuthenticated);
  // A greeted client that is not in kReady here has a MAIL open, and changing the session would
  // lose it.
  if (state_ != State::kReady) return Reply(out, kReplyAuthInTransaction);
  // Only the mechanism is upper-cased; the response keeps its case, which base64 needs. "plain
  // AGEAYg==" gives PLAIN and a response that decodes to NUL a NUL b: no authorization id, user
  // "a", password "b".
  CommandLine parts = ParseCommandLine(arg);  // mechanism [initial-response]
  if (parts.verb.empty()) return Reply(out, kReplyAuthSyntax);
  if (parts.verb != "PLAIN") return Reply(out, kReplyAuthMechanism);
  if (parts.arg.empty()) {
    state_ = State::kAuth;
    return Reply(out, kReplyAuthContinue);
  }
  // "=" is not valid base64, so it is handled before decoding. The empty response lacks the three
  // fields and is answered as malformed.
  if (parts.arg == "=") return AuthPlain("", out);  // an empty initial response
  std::optional<std::string> decoded = DecodeBase64(parts.arg);
  if (!decoded) return Reply(out, kReplyAuthBadBase64);
  AuthPlain(*decoded, out);
}

void Conversation::AuthResponse(std::string_view line, std::string& out) {
  // Set first, so that whatever the outcome the next line is read as a command again.
  state_ = State::kReady;
  if (line == "*") return Reply(out, kReplyAuthCancelled);
  std::optional<std::string> decoded = DecodeBase64(line);
  if (!decoded) return Reply(out, kReplyAuthBadBase64);
  AuthPlain(*decoded, out);
}

void Conversation::AuthPlain(std::string_view decoded, std::string& out) {
  std::optional<PlainCredentials> creds = ParsePlainResponse(decoded);
  if (!creds) return Reply(out, kReplyAuthMalformed);
  // Acting for another identity is not supported.
  if (!creds->authorization_id.empty() && creds->authorization_id != creds->username) {
    return Reply(out, kReplyAuthIdentity);
  }
  Result<std::unique_ptr<MailSession>> session =
      backend_.Login(conn_, creds->username, creds->password);
  // A refused login changes nothing: the client stays unauthenticated in kReady and may try again.
  if (!session.has_value()) return Reply(out, kReplyLoginFailedPrefix, session.error().message());
  ReplaceSession(std::move(*session));
  authenticated_ = true;
  Reply(out, kReplyAuthOk);
}

// Everything that can be refused locally is tested before the backend is called, so a malformed
// MAIL opens no session.
void Conversation::Mail(const std::string& arg, std::string& out) {
  if (NeedsTls()) return Reply(out, kReplyNeedTls);
  if (settings_.require_auth && !authenticated_) return Reply(out, kReplyNeedAuth);
  if (state_ == State::kGreeted) return Reply(out, kReplyNeedHello);
  if (state_ != State::kReady) return Reply(out, kReplyNestedMail);
  std::optional<PathArg> path = ParsePathArg(arg, "FROM");
  if (!path) return Reply(out, kReplyMailSyntax);
  MailOptions options;
  for (const auto& [key, value] : path->params) {
    if (key == "SIZE") {
      uint64_t size = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
      // The whole value must be a number that fits: "12a" stops at the "a", an empty value has no
      // digits, and too large a number sets ec.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return Reply(out, kReplyBadSize);
      }
      // A size equal to the limit passes. The declared size only allows an early refusal;
      // OnDataLine counts the real bytes.
      if (size > settings_.max_message_bytes) return Reply(out, kReplySizeExceeded);
      options.size = size;
    } else if (key == "BODY") {
      std::string body = ToUpperAscii(value);
      if (body != "7BIT" && body != "8BITMIME") return Reply(out, kReplyBadBody);
      options.body = body;
    } else if (key == "AUTH") {
      options.auth = value;
    } else {
      return Reply(out, kReplyUnknownParameter);
    }
  }
  if (!EnsureSession(out)) return;
  Status st = session_->Mail(path->path, options);
  if (!st.ok()) return Reply(out, kReplyMailRcptFailedPrefix, st.message());
  // Reached only when the backend took the sender; after a refusal the state is still kReady and
  // another MAIL is accepted.
  state_ = State::kMail;
  recipients_ = 0;
  Reply(out, kReplySenderOk);
}

void Conversation::Rcpt(const std::string& arg, std::string& out) {
  if (state_ == State::kGreeted) return Reply(out, kReplyNeedHello);
  if (state_ != State::kMail && state_ != State::kRcpt) return Reply(out, kReplyNeedMail);
  // Only accepted recipients are counted: with a limit of 2, a third RCPT is refused once two have
  // been accepted, however many failed before.
  if (recipients_ >= settings_.max_recipients) {
    return Reply(out, fmt::format(kReplyTooManyRecipientsFormat, settings_.max_recipients));
  }
  std::optional<PathArg> path = ParsePathArg(arg, "TO");
  if (!path) return Reply(out, kReplyRcptSyntax);
  if (!path->params.empty()) return Reply(out, kReplyUnknownParameter);
  Status st = session_->Rcpt(path->path);
  // The state is left as it was, so if no recipient is ever accepted it remains kMail and DATA is
  // refused.
  if (!st.ok()) return Reply(out, kReplyMailRcptFailedPrefix, st.message());
  ++recipients_;
  state_ = State::kRcpt;
  Reply(out, kReplyRecipientOk);
}

void Conversation::Data(const std::string& arg, std::string& out) {
  if (state_ == State::kGreeted) return Reply(out, kReplyNeedHello);
  if (!arg.empty()) return Reply(out, kReplyDataSyntax);
  // kMail means a sender but no accepted recipient, which gets a reply of its own, unlike DATA
  // with no mail begun.
  if (state_ == State::kMail) return Reply(out, kReplyNoValidRecipients);
  if (state_ != State::kRcpt) return Reply(out, kReplyNeedRcpt);
  state_ = State::kData;
  message_.clear();
  message_too_big_ = false;
  Reply(out, kReplyStartData);
}

void Conversation::OnDataLine(std::string_view line, Action& action, std::string& out) {
  // Tested before the leading dot is removed: a stuffed ".." is a content line ".", not the end of
  // the message.
  if (line == ".") {
    if (message_too_big_) {
      EndTransaction();
      Reply(out, kReplySizeExceeded);
      return;
    }
    // No reply yet. The message stays in message_ until OnDelivered answers and clears it.
    state_ = State::kDelivering;
    action = Action::kDeliver;
    return;
  }
  if (!line.empty() && line.front() == '.') line.remove_prefix(1);  // dot-unstuffing
  // message_ was emptied when the limit was passed; without this return later short lines would
  // start to fill it again.
  if (message_too_big_) return;
  // The 2 is for the CRLF added below. With a limit of 10 an 8-byte first line fits exactly, and a
  // 9-byte one needs 11 and is refused.
  if (message_.size() + line.size() + 2 > settings_.max_message_bytes) {
    // Refused at the final dot; the rest of the data is read and dropped.
    message_too_big_ = true;
    message_.clear();
    message_.shrink_to_fit();
    return;
  }
  message_ += line;
  message_ += "\r\n";
}

void Conversation::OnDelivered(const Status& status, std::string& out) {
  EndTransaction();
  if (status.ok()) return Reply(out, kReplyQueued);
  // Only kUnavailable is answered as deferred; every other error gets the prefix for a failed
  // delivery.
  std::string_view prefix = status.code() == StatusCode::kUnavailable ? kReplyDataDeferredPrefix
                                                                      : kReplyDataFailedPrefix;
  Reply(out, prefix, std::string(kDataFailedPrefix) + status.message());
}

// Drops the mail but keeps the session and the authentication. It ends in kReady from any state,
// so callers that may run before the greeting must test for kGreeted or set the state afterwards.
void Conversation::EndTransaction() {
  if (session_) session_->Reset();
  state_ = State::kReady;
  recipients_ = 0;
  message_.clear();
  message_too_big_ = false;
}

// On false the reply has already been written, so the caller must not add another. An anonymous
// session leaves authenticated_ unset, and a later AUTH can still replace it.
bool Conversation::EnsureSession(std::string& out) {
  if (session_) return true;
  Result<std::unique_ptr<MailSession>> session = backend_.AnonymousLogin(conn_);
  if (!session.has_value()) {
    Reply(out, kReplyMailRcptFailedPrefix, session.error().message());
    return false;
  }
  session_ = std::move(*session);
  return true;
}

void Conversation::ReplaceSession(std::unique_ptr<MailSession> session) {
  // The old session can be an anonymous one opened by an earlier MAIL; it is logged out before it
  // is dropped.
  if (session_) session_->Logout();
  session_ = std::move(session);
}

}  // namespace rampart::smtp
