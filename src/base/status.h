// Status: the outcome of an operation that can fail. The code is for the
// program (retry or not), the message is the text the peer or operator sees.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace rampart {

// What went wrong, as a caller branches on it: whether to retry the call, retry later, fix
// something first, or give up. Each code says what it means and what a caller should do; a
// function's comment names the codes it returns and, where a caller branches on it, which
// text. Pick the most specific code; the message carries the details.
enum class StatusCode {
  // Success. Status::ok() is true; the message is empty.
  kOk,
  // The input is wrong: a malformed frame, line or body, a config value out of range, a
  // record larger than the whole budget, a request the log service refuses (a 4xx answer
  // that no other code covers). The same call fails again the same way: do not retry
  // unchanged; report it to whoever sent the input.
  kInvalidArgument,
  // The thing named does not exist: a config file, an SMTP recipient, a decision that is
  // unknown or lifted already, a logstore the log service does not have (HTTP 404). Do not
  // retry unchanged; creating the thing (or a different name) may make the call work.
  kNotFound,
  // The thing to create exists already (a service registered twice). Do not retry; use the
  // existing one or choose another name.
  kAlreadyExists,
  // The call cannot be made in the object's present state, and no retry changes that until
  // something else does: the producer or a client is closed, a socket is not connected or a
  // decoder has failed before, Redis refuses the SELECT of the database, an SMTP client has
  // not logged in. Do not retry in a loop; fix the state or stop.
  kFailedPrecondition,
  // The peer refuses who we are: the log service refuses the access key (HTTP 401), Redis
  // refuses the login (AUTH: WRONGPASS, or NOAUTH). No retry of the same call passes until the
  // credentials are fixed (in the config, then a restart, or at the peer); report it as a
  // refused login, never with the secret.
  kUnauthenticated,
  // The call lost a race to another instance and gave up its part: a lift whose lease was
  // taken over (the other instance finishes it). Not a failure of this instance: skip it, or
  // retry higher up (the next sweep) if the work is still there.
  kAborted,
  // A quota or limit is used up: the log service denies the write (HTTP 403, which includes an
  // exceeded write quota). May pass later, by itself or when the limit is raised: retry with
  // back-off, and report it while it lasts.
  kResourceExhausted,
  // A peer or the system cannot serve the call now: no connection, a refused or lost
  // connection, a failed listen, a client that could not be created, a failing service (no
  // answer, HTTP 5xx), a decision another call is still recording. Transient: retry with
  // back-off; the same call may succeed.
  kUnavailable,
  // The call ran out of time before it completed: an RPC call or a flush timed out. The
  // operation may still have taken effect: retry only what is safe to repeat.
  kDeadlineExceeded,
  // The call was stopped on purpose, by a stop request or a close (the server is shutting
  // down, the naming client was closed). Not an error to report: finish quietly.
  kCancelled,
  // Bytes from outside cannot be read: a mail that does not parse, an answer of Nacos or of
  // the log service that is not the JSON it should be. The same bytes fail again: do not
  // retry them; log what was received and drop it.
  kDataLoss,
  // A failure with no better code: an error reply of Redis, an OpenSSL or system call that
  // failed, an invariant of ours. Not expected to pass by retrying the same call; log it.
  kInternal,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  static Status InvalidArgument(std::string m) { return {StatusCode::kInvalidArgument, std::move(m)}; }
  static Status NotFound(std::string m) { return {StatusCode::kNotFound, std::move(m)}; }
  static Status AlreadyExists(std::string m) { return {StatusCode::kAlreadyExists, std::move(m)}; }
  static Status FailedPrecondition(std::string m) { return {StatusCode::kFailedPrecondition, std::move(m)}; }
  static Status Unauthenticated(std::string m) { return {StatusCode::kUnauthenticated, std::move(m)}; }
  static Status Aborted(std::string m) { return {StatusCode::kAborted, std::move(m)}; }
  static Status ResourceExhausted(std::string m) { return {StatusCode::kResourceExhausted, std::move(m)}; }
  static Status Unavailable(std::string m) { return {StatusCode::kUnavailable, std::move(m)}; }
  static Status DeadlineExceeded(std::string m) { return {StatusCode::kDeadlineExceeded, std::move(m)}; }
  static Status Cancelled(std::string m) { return {StatusCode::kCancelled, std::move(m)}; }
  static Status DataLoss(std::string m) { return {StatusCode::kDataLoss, std::move(m)}; }
  static Status Internal(std::string m) { return {StatusCode::kInternal, std::move(m)}; }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

  // "prefix: message", keeping the code: how an operation wraps its cause.
  Status Wrap(std::string_view prefix) const {
    std::string text(prefix);
    text += ": ";
    text += message_;
    return {code_, std::move(text)};
  }

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_;
  }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace rampart
