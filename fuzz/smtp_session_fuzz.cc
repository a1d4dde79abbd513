// One SMTP connection's input stream, arriving in chunks and split into
// lines the way the server does it (LF ends a line, a CR before it is
// dropped, over-long lines are cut off and their tail discarded), fed to
// the protocol state machine with a backend that accepts AUTH PLAIN for
// "u"/"p" and fails delivery of messages containing "fail". Checks on every step: replies are whole CRLF lines with
// a three-digit code (no client byte can end a reply line early or add one);
// a delivered message is exactly its data lines dot-unstuffed with CRLFs,
// within the size limit, and a message past the limit is never delivered.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.h"
#include "smtp/conversation.h"

namespace rampart::smtp {
namespace {

class Session final : public MailSession {
 public:
  Status Mail(std::string_view, const MailOptions&) override { return Status::Ok(); }
  Status Rcpt(std::string_view to) override {
    if (to.find("bad") != std::string_view::npos) return Status::NotFound("no such\r\nmailbox");
    return Status::Ok();
  }
  Status Data(std::string_view message) override {
    if (message.find("fail") != std::string_view::npos) return Status::Unavailable("webhook\nfailed");
    return Status::Ok();
  }
  void Reset() override {}
  void Logout() override {}
};

class Backend final : public MailBackend {
 public:
  Result<std::unique_ptr<MailSession>> Login(const ConnectionState&, std::string_view user,
                                             std::string_view pass) override {
    if (user != "u" || pass != "p") return Status::FailedPrecondition("invalid username or password");
    return std::unique_ptr<MailSession>(std::make_unique<Session>());
  }
  Result<std::unique_ptr<MailSession>> AnonymousLogin(const ConnectionState&) override {
    return std::unique_ptr<MailSession>(std::make_unique<Session>());
  }
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `out` must be CRLF-terminated lines "DDD text" or "DDD-text".
void CheckReplies(std::string_view out) {
  while (!out.empty()) {
    size_t lf = out.find('\n');
    FUZZ_CHECK(lf != std::string_view::npos);
    std::string_view line = out.substr(0, lf);
    FUZZ_CHECK(!line.empty() && line.back() == '\r');
    line.remove_suffix(1);
    FUZZ_CHECK(line.find('\r') == std::string_view::npos);
    FUZZ_CHECK(line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]));
    FUZZ_CHECK(line[3] == ' ' || line[3] == '-');
    out.remove_prefix(lf + 1);
  }
}

}  // namespace
}  // namespace rampart::smtp

// The server's line loop over what has arrived so far (mirrors
// smtp/server.cc Connection::Process). Returns false once the connection closes.
class Feeder {
 public:
  Feeder(rampart::smtp::Conversation& conv, const rampart::smtp::EngineSettings& settings)
      : conv_(conv), settings_(settings) {}

  bool Arrive(std::string_view bytes) {
    using rampart::smtp::Conversation;
    in_.append(bytes);
    std::string out;
    size_t pos = 0;
    Conversation::Action action = Conversation::Action::kContinue;
    while (action == Conversation::Action::kContinue) {
      size_t lf = in_.find('\n', std::max(scan_, pos));
      if (lf == std::string::npos) {
        scan_ = in_.size();
        if (in_.size() - pos > conv_.max_line_bytes() + 1) {
          pos = in_.size();
          discarding_ = true;
          if (conv_.in_data()) too_big_ = true;
          conv_.OnLineTooLong(out);
        }
        break;
      }
      std::string_view line(in_.data() + pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      const bool was_data = conv_.in_data();
      if (discarding_) {
        discarding_ = false;
      } else if (line.size() > conv_.max_line_bytes()) {
        if (was_data) too_big_ = true;
        action = conv_.OnLineTooLong(out);
      } else {
        action = conv_.OnLine(line, out);
        if (was_data) Expect(line, action);
      }
      if (!was_data && conv_.in_data()) {
        expected_.clear();
        too_big_ = false;
      }
      pos = lf + 1;
      if (action == Conversation::Action::kDeliver) {
        const std::string& message = conv_.message();
        FUZZ_CHECK(message.size() <= settings_.max_message_bytes);
        FUZZ_CHECK(message == expected_);
        conv_.OnDelivered(conv_.session().Data(message), out);
        action = Conversation::Action::kContinue;
      }
    }
    in_.erase(0, pos);
    scan_ = scan_ > pos ? scan_ - pos : 0;
    rampart::smtp::CheckReplies(out);
    return action != Conversation::Action::kClose;
  }

 private:
  // The message as the data lines build it: dot-unstuffed, CRLF after each
  // line, dropped once it would pass the size limit.
  void Expect(std::string_view line, rampart::smtp::Conversation::Action action) {
    if (line == ".") {
      FUZZ_CHECK((action == rampart::smtp::Conversation::Action::kDeliver) == !too_big_);
      return;
    }
    if (!line.empty() && line.front() == '.') line.remove_prefix(1);
    if (too_big_) return;
    if (expected_.size() + line.size() + 2 > settings_.max_message_bytes) {
      too_big_ = true;
      expected_.clear();
      return;
    }
    expected_.append(line).append("\r\n");
  }

  rampart::smtp::Conversation& conv_;
  const rampart::smtp::EngineSettings& settings_;
  std::string in_;
  size_t scan_ = 0;
  bool discarding_ = false;
  std::string expected_;
  bool too_big_ = false;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rampart::smtp;
  rampart::fuzz::Cursor cur(rampart::fuzz::AsText(data, size));
  const size_t chunk = 1 + cur.Byte() % 64 * 8;  // how the bytes arrive: 1..505 at a time
  std::string_view in = cur.Rest();

  EngineSettings settings;
  settings.max_message_bytes = 2048;
  settings.max_command_line_bytes = 256;
  settings.max_recipients = 4;
  Backend backend;
  Conversation conv(backend, settings, "127.0.0.1:2525");
  CheckReplies(conv.Greeting());
  Feeder feeder(conv, settings);
  while (!in.empty()) {
    std::string_view piece = in.substr(0, chunk);
    in.remove_prefix(piece.size());
    if (!feeder.Arrive(piece)) break;
  }
  return 0;
}
