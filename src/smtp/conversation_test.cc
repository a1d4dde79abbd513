// The SMTP state machine against a recording fake backend: command order,
// AUTH PLAIN, limits, dot-unstuffing and the reply texts.
#include "smtp/conversation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/command.h"
#include "smtp/replies.h"

namespace rampart::smtp {
namespace {

using ::testing::ElementsAre;

// One log shared by the backend and its sessions, so the order of calls can be checked across
// both. It lives as long as the fixture and collects over several Talk calls in a test.
struct Record {
  std::vector<std::string> events;
};

// Notes each call and accepts everything except recipients containing "bad". The who_ label shows
// up only at logout, where it tells a logged-in session from an anonymous one.
class FakeSession : public MailSession {
 public:
  FakeSession(Record& r, std::string who) : r_(r), who_(std::move(who)) {}
  Status Mail(std::string_view from, const MailOptions& o) override {
    // The size is added only when the option is set, so the log shows whether a SIZE parameter
    // reached the backend.
    r_.events.push_back("mail " + std::string(from) + (o.size ? " size=" + std::to_string(*o.size) : ""));
    return Status::Ok();
  }
  Status Rcpt(std::string_view to) override {
    r_.events.push_back("rcpt " + std::string(to));
    // RecipientLimitAndRefusedRecipients compares this text letter for letter, so the two must
    // change together.
    if (to.find("bad") != std::string_view::npos) return Status::NotFound("invaild receive address");
    return Status::Ok();
  }
  Status Data(std::string_view message) override {
    r_.events.push_back("data " + std::string(message));
    return Status::Ok();
  }
  void Reset() override { r_.events.push_back("reset"); }
  void Logout() override { r_.events.push_back("logout " + who_); }

 private:
  Record& r_;
  std::string who_;
};

class FakeBackend : public MailBackend {
 public:
  explicit FakeBackend(Record& r) : r_(r) {}
  Result<std::unique_ptr<MailSession>> Login(const ConnectionState&, std::string_view user,
                                             std::string_view pass) override {
    // Logged before the check, so refused logins leave a trace too.
    r_.events.push_back("login " + std::string(user) + ":" + std::string(pass));
    if (user != "u" || pass != "p") return Status::FailedPrecondition("invalid username or password");
    // The pointer is turned into one to the base class first, to match the type that Result holds.
    return std::unique_ptr<MailSession>(std::make_unique<FakeSession>(r_, "auth"));
  }
  Result<std::unique_ptr<MailSession>> AnonymousLogin(const ConnectionState&) override {
    r_.events.push_back("anonymous");
    return std::unique_ptr<MailSession>(std::make_unique<FakeSession>(r_, "anon"));
  }

 private:
  Record& r_;
};

// Runs `lines` through a conversation, delivering with `data_status`; returns
// the reply lines (without CRLF) after the greeting.
class ConversationTest : public ::testing::Test {
 protected:
  // Each call makes a new conversation, so no protocol state carries over from one Talk to the
  // next. The conversation is destroyed on return, which puts its logout event in the log before
  // the test looks. A kStartTls action is not acted on here; tests of TLS drive a conversation
  // themselves.
  std::vector<std::string> Talk(const std::vector<std::string>& lines,
                                Status data_status = Status::Ok()) {
    Conversation conv(backend_, settings_, "127.0.0.1:1");
    std::string out;
    for (const auto& line : lines) {
      Conversation::Action a = conv.OnLine(line, out);
      if (a == Conversation::Action::kDeliver) {
        // Plays the part of the connection, which has to deliver and then report. The fake's Data
        // runs even when data_status is a failure, so its event is logged either way.
        Status st = conv.session().Data(conv.message());
        conv.OnDelivered(data_status.ok() ? st : data_status, out);
      }
      if (a == Conversation::Action::kClose) break;
    }
    return SplitReplies(out);
  }

  // Each line of a multi-line reply counts separately. With the default settings EHLO fills
  // entries 0 to 5, which is what the fixed indexes in the tests below rely on.
  static std::vector<std::string> SplitReplies(const std::string& out) {
    std::vector<std::string> replies;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "reply without CRLF";
      // EXPECT_NE does not leave the function. Without the break, npos + 2 would wrap round to 1
      // and the loop would start again near the beginning.
      if (end == std::string::npos) break;
      replies.push_back(out.substr(pos, end - pos));
      pos = end + 2;
    }
    return replies;
  }

  // Has its own base64 encoder, so that DecodeBase64 is not tested against code it shares. An
  // empty authz still leaves its NUL in front: the user "u" with the password "p" gives four bytes
  // and the text "AHUAcA==".
  static std::string Plain(std::string_view authz, std::string_view user, std::string_view pass) {
    // The NULs are added as characters; as a string literal, "\0" would add nothing.
    std::string raw = std::string(authz) + '\0' + std::string(user) + '\0' + std::string(pass);
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < raw.size(); i += 3) {
      uint32_t n = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) n |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) n |= static_cast<unsigned char>(raw[i + 2]);
      out += a[(n >> 18) & 63];
      out += a[(n >> 12) & 63];
      out += i + 1 < raw.size() ? a[(n >> 6) & 63] : '=';
      out += i + 2 < raw.size() ? a[n & 63] : '=';
    }
    return out;
  }

  // Declared before backend_, which keeps a reference to it, so it is built earlier and destroyed
  // later.
  Record record_;
  FakeBackend backend_{record_};
  // A conversation copies the settings when it is made, so a test must change them before that.
  EngineSettings settings_;
};

TEST_F(ConversationTest, GreetingAndEhloAnnounceExactlyTheExtensions) {
  Conversation conv(backend_, settings_, "");
  EXPECT_EQ(conv.Greeting(), "220 localhost ESMTP Service Ready\r\n");
  // ElementsAre compares the whole list in order, so an extension added or moved in Hello fails
  // here.
  EXPECT_THAT(Talk({"EHLO client.example"}),
              ElementsAre("250-localhost Hello", "250-PIPELINING", "250-8BITMIME",
                          "250-ENHANCEDSTATUSCODES", "250-AUTH PLAIN", "250 SIZE 1048576"));
  // HELO is matched in any case and answers with a single line, without extensions.
  EXPECT_THAT(Talk({"helo client"}), ElementsAre("250 localhost Hello"));
}

TEST_F(ConversationTest, StartTlsOnlyWhenOfferedAndThenTheSessionStartsAfresh) {
  EXPECT_THAT(Talk({"EHLO c", "STARTTLS"}).back(), "502 5.5.1 Command not implemented");
  settings_.starttls = true;
  Conversation conv(backend_, settings_, "");
  std::string out;
  // Sent before EHLO on purpose. Its refusal becomes replies[0], which is why the list below
  // starts at the second entry.
  EXPECT_EQ(conv.OnLine("STARTTLS", out), Conversation::Action::kContinue);
  EXPECT_EQ(conv.OnLine("EHLO c", out), Conversation::Action::kContinue);
  EXPECT_EQ(conv.OnLine("STARTTLS now", out), Conversation::Action::kContinue);
  EXPECT_EQ(conv.OnLine("AUTH PLAIN " + Plain("", "u", "p"), out), Conversation::Action::kContinue);
  EXPECT_EQ(conv.OnLine("MAIL FROM:<a@x>", out), Conversation::Action::kContinue);
  // Ends the mail but not the login, so the session is still there to be logged out when TLS
  // starts.
  EXPECT_EQ(conv.OnLine("RSET", out), Conversation::Action::kContinue);
  EXPECT_EQ(conv.OnLine("STARTTLS", out), Conversation::Action::kStartTls);
  auto replies = SplitReplies(out);
  EXPECT_THAT(std::vector<std::string>(replies.begin() + 1, replies.end()),
              ElementsAre("250-localhost Hello", "250-PIPELINING", "250-8BITMIME",
                          "250-ENHANCEDSTATUSCODES", "250-STARTTLS", "250-AUTH PLAIN",
                          "250 SIZE 1048576", "501 5.5.4 Syntax: STARTTLS",
                          "235 2.7.0 Authentication successful", "250 2.1.0 Sender OK", "250 2.0.0 OK",
                          "220 2.0.0 Ready to start TLS"));
  EXPECT_EQ(replies[0], "503 5.5.1 Send HELO or EHLO first");
  // Leaves only the events that OnTlsStarted itself causes.
  record_.events.clear();
  conv.OnTlsStarted();
  EXPECT_THAT(record_.events, ElementsAre("reset", "logout auth"));  // the login made in the clear is gone
  out.clear();
  // The hello given before the handshake no longer counts, so MAIL is refused until the new EHLO.
  conv.OnLine("MAIL FROM:<a@x>", out);
  conv.OnLine("EHLO c", out);
  conv.OnLine("STARTTLS", out);
  replies = SplitReplies(out);
  EXPECT_EQ(replies.front(), "503 5.5.1 Send HELO or EHLO first");
  // The setting is still on, but the extension is not announced again once TLS is active.
  EXPECT_THAT(replies, ::testing::Not(::testing::Contains("250-STARTTLS")));
  EXPECT_EQ(replies.back(), "503 5.5.1 TLS already active");
}

TEST_F(ConversationTest, RequiredTlsRefusesAuthAndMailUntilItIsActive) {
  settings_.starttls = true;
  settings_.require_tls = true;
  Conversation conv(backend_, settings_, "");
  std::string out;
  // NOOP shows that the TLS rule holds back login and mail, not every command.
  for (const std::string& line : std::vector<std::string>{"EHLO c", "AUTH PLAIN " + Plain("", "u", "p"), "MAIL FROM:<a@x>", "NOOP"}) {
    conv.OnLine(line, out);
  }
  auto replies = SplitReplies(out);
  ASSERT_GE(replies.size(), 3u);
  // Only the last three replies matter; the lines before them answer EHLO.
  EXPECT_THAT(std::vector<std::string>(replies.end() - 3, replies.end()),
              ElementsAre("530 5.7.0 Must issue a STARTTLS command first",
                          "530 5.7.0 Must issue a STARTTLS command first", "250 2.0.0 OK"));
  // No handshake takes place in the test: the conversation relies on its caller to report one only
  // when it has succeeded.
  conv.OnTlsStarted();
  out.clear();
  for (const std::string& line : std::vector<std::string>{"EHLO c", "AUTH PLAIN " + Plain("", "u", "p"), "MAIL FROM:<a@x>"}) {
    conv.OnLine(line, out);
  }
  replies = SplitReplies(out);
  EXPECT_THAT(std::vector<std::string>(replies.end() - 2, replies.end()),
              ElementsAre("235 2.7.0 Authentication successful", "250 2.1.0 Sender OK"));
}

TEST_F(ConversationTest, RequiredAuthRefusesMailUntilALoginSucceeds) {
  settings_.require_auth = true;
  auto replies = Talk({"EHLO c", "MAIL FROM:<a@x>", "AUTH PLAIN " + Plain("", "u", "wrong"), "MAIL FROM:<a@x>",
                       "AUTH PLAIN " + Plain("", "u", "p"), "MAIL FROM:<a@x>"});
  EXPECT_THAT(std::vector<std::string>(replies.end() - 5, replies.end()),
              ElementsAre("530 5.7.0 Authentication required", "454 4.7.0 invalid username or password",
                          "530 5.7.0 Authentication required", "235 2.7.0 Authentication successful",
                          "250 2.1.0 Sender OK"));
  EXPECT_THAT(record_.events, ::testing::Not(::testing::Contains("anonymous")));
}

TEST_F(ConversationTest, AMailRunsMailRcptDataAndResets) {
  auto replies = Talk({"EHLO c", "MAIL FROM:<a@x> SIZE=10 BODY=8BITMIME", "RCPT TO:<b@y>",
                       "DATA", "Subject: s", "", "..leading dot", ".", "QUIT"});
  // Skips the six lines that answer EHLO.
  EXPECT_THAT(std::vector<std::string>(replies.begin() + 6, replies.end()),
              ElementsAre(kReplySenderOk, kReplyRecipientOk, kReplyStartData, kReplyQueued,
                          kReplyBye));
  // Without AUTH, the first MAIL opens the anonymous session. "reset" comes from OnDelivered and
  // "logout anon" from the destructor. The text line has lost one of its two leading dots, and the
  // line that separates header and body is kept as a bare line end.
  EXPECT_THAT(record_.events,
              ElementsAre("anonymous", "mail <a@x> size=10", "rcpt <b@y>",
                          "data Subject: s\r\n\r\n.leading dot\r\n", "reset", "logout anon"));
}

TEST_F(ConversationTest, CommandsOutOfOrderAreRefused) {
  // Only the reply to the last line is compared; the earlier lines bring the conversation into the
  // state under test. The case with a refused recipient expects the same reply as the one with no
  // recipient, and the one with a second EHLO shows that a greeting drops the open mail.
  struct Case {
    std::vector<std::string> lines;
    std::string last_reply;
  } cases[] = {
      {{"MAIL FROM:<a@x>"}, std::string(kReplyNeedHello)},
      {{"AUTH PLAIN"}, std::string(kReplyNeedHello)},
      {{"HELO c", "RCPT TO:<b@y>"}, std::string(kReplyNeedMail)},
      {{"HELO c", "DATA"}, std::string(kReplyNeedRcpt)},
      {{"HELO c", "MAIL FROM:<a@x>", "DATA"}, std::string(kReplyNoValidRecipients)},
      {{"HELO c", "MAIL FROM:<a@x>", "RCPT TO:<bad@y>", "DATA"},
       std::string(kReplyNoValidRecipients)},
      {{"HELO c", "MAIL FROM:<a@x>", "MAIL FROM:<a@x>"}, std::string(kReplyNestedMail)},
      {{"HELO c", "MAIL FROM:<a@x>", "AUTH PLAIN"}, std::string(kReplyAuthInTransaction)},
      {{"HELO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "RSET", "RCPT TO:<b@y>"},
       std::string(kReplyNeedMail)},
      {{"HELO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "EHLO c", "DATA"},
       std::string(kReplyNeedRcpt)},
  };
  for (const auto& c : cases) {
    // Each case starts with a new conversation, so the order of the table does not matter.
    auto replies = Talk(c.lines);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), c.last_reply) << c.lines.back();
  }
}

TEST_F(ConversationTest, SyntaxErrorsAndOtherCommands) {
  // Each line is sent right after HELO. The two SIZE cases at the limit show that it is inclusive:
  // 1048576 passes and 1048577 does not.
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"EHLO", std::string(kReplyEhloSyntax)},
      {"HELO", std::string(kReplyHeloSyntax)},
      {"NOOP", std::string(kReplyOk)},
      {"noop anything", std::string(kReplyOk)},
      {"RSET", std::string(kReplyOk)},
      {"VRFY someone", std::string(kReplyVrfy)},
      {"EXPN list", std::string(kReplyNotImplemented)},
      {"STARTTLS", std::string(kReplyNotImplemented)},
      {"FOO bar", std::string(kReplyUnknownCommand)},
      {"", std::string(kReplyUnknownCommand)},
      {"MAIL FROM", std::string(kReplyMailSyntax)},
      {"MAIL TO:<a@x>", std::string(kReplyMailSyntax)},
      {"MAIL FROM:<a@x", std::string(kReplyMailSyntax)},
      {"MAIL FROM:<a@x> SIZE=abc", std::string(kReplyBadSize)},
      {"MAIL FROM:<a@x> SIZE=1048577", std::string(kReplySizeExceeded)},
      {"MAIL FROM:<a@x> BODY=BINARYMIME", std::string(kReplyBadBody)},
      {"MAIL FROM:<a@x> RET=HDRS", std::string(kReplyUnknownParameter)},
      {"MAIL FROM:<a@x> SIZE=1048576", std::string(kReplySenderOk)},
      {"MAIL FROM:<>", std::string(kReplySenderOk)},
      {"mail from: <a@x> AUTH=<>", std::string(kReplySenderOk)},
      {"AUTH LOGIN", std::string(kReplyAuthMechanism)},
      {"AUTH", std::string(kReplyAuthSyntax)},
      {"AUTH PLAIN !!!!", std::string(kReplyAuthBadBase64)},
  };
  for (const auto& c : cases) {
    auto replies = Talk({"HELO c", c.line});
    // HELO answers with one line, so two replies in all mean that the tested line got exactly one,
    // found at index 1.
    ASSERT_EQ(replies.size(), 2u) << c.line;
    EXPECT_EQ(replies[1], c.reply) << c.line;
  }
}

TEST_F(ConversationTest, AuthPlainWithInitialResponseContinuationAndCancel) {
  // Every Talk has its own conversation, so these logins do not run into the reply for a client
  // that is already authenticated.
  EXPECT_EQ(Talk({"EHLO c", "AUTH PLAIN " + Plain("", "u", "p")}).back(), kReplyAuthOk);
  EXPECT_EQ(Talk({"EHLO c", "AUTH PLAIN " + Plain("u", "u", "p")}).back(), kReplyAuthOk);
  // The lower-case mechanism is accepted, so the refusal comes from the backend and carries its
  // text.
  EXPECT_EQ(Talk({"EHLO c", "AUTH plain " + Plain("", "u", "x")}).back(),
            "454 4.7.0 invalid username or password");
  // Refused for the foreign identity although the user name and password are right.
  EXPECT_EQ(Talk({"EHLO c", "AUTH PLAIN " + Plain("other", "u", "p")}).back(), kReplyAuthIdentity);
  // Reported as malformed rather than as bad base64, because "=" stands for an empty response.
  EXPECT_EQ(Talk({"EHLO c", "AUTH PLAIN ="}).back(), kReplyAuthMalformed);

  // The last AUTH proves that the login on the continuation line took effect.
  auto replies = Talk({"EHLO c", "AUTH PLAIN", Plain("", "u", "p"), "AUTH PLAIN"});
  EXPECT_THAT(std::vector<std::string>(replies.end() - 3, replies.end()),
              ElementsAre(kReplyAuthContinue, kReplyAuthOk, kReplyAlreadyAuthenticated));
  // The answer to NOOP shows that cancelling returned the conversation to normal commands.
  replies = Talk({"EHLO c", "AUTH PLAIN", "*", "NOOP"});
  EXPECT_THAT(std::vector<std::string>(replies.end() - 3, replies.end()),
              ElementsAre(kReplyAuthContinue, kReplyAuthCancelled, kReplyOk));
}

TEST_F(ConversationTest, AuthenticatedSessionIsUsedForMail) {
  record_.events.clear();
  Talk({"EHLO c", "AUTH PLAIN " + Plain("", "u", "p"), "MAIL FROM:<a@x>", "QUIT"});
  // No "anonymous" event appears, as MAIL uses the session from the login. There is no "reset"
  // either: QUIT leaves the mail open, and the destructor only logs out.
  EXPECT_THAT(record_.events, ElementsAre("login u:p", "mail <a@x>", "logout auth"));
}

TEST_F(ConversationTest, RecipientLimitAndRefusedRecipients) {
  std::vector<std::string> lines = {"EHLO c", "MAIL FROM:<a@x>", "RCPT TO:<bad@y>"};
  // Sends one recipient more than the limit. Replies 0 to 5 answer EHLO, 6 the sender and 7 the
  // refused recipient, so r0 to r49 fill 8 to 57 and r50 meets the limit at 58. The refused one
  // did not use up a place.
  for (int i = 0; i < 51; ++i) lines.push_back("RCPT TO:<r" + std::to_string(i) + "@y>");
  auto replies = Talk(lines);
  EXPECT_EQ(replies[7], "451 4.0.0 invaild receive address");
  EXPECT_EQ(replies[8], kReplyRecipientOk);
  EXPECT_EQ(replies[57], kReplyRecipientOk);  // the 50th accepted one
  EXPECT_EQ(replies[58], "552 5.5.3 Maximum limit of 50 recipients reached");
}

TEST_F(ConversationTest, OversizeMessageIsReadToTheEndAndRefused) {
  settings_.max_message_bytes = 100;
  std::vector<std::string> lines = {"EHLO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"};
  // Each line takes 22 bytes with its line end, so the fifth would pass the limit of 100 and five
  // more follow it.
  for (int i = 0; i < 10; ++i) lines.push_back(std::string(20, 'x'));
  lines.push_back(".");
  lines.push_back("NOOP");
  auto replies = Talk(lines);
  // Data lines get no replies, so the last two belong to the dot and to NOOP. Had the surplus
  // lines been taken for commands, the dot would not have got this answer.
  EXPECT_EQ(replies[replies.size() - 2], kReplySizeExceeded);
  EXPECT_EQ(replies.back(), kReplyOk);
  // rfind with position 0 tests for a prefix: it returns 0 only when the event starts with "data".
  for (const auto& e : record_.events) EXPECT_NE(e.rfind("data", 0), 0u) << "delivered: " << e;
}

TEST_F(ConversationTest, ExactlyTheLimitIsAccepted) {
  settings_.max_message_bytes = 12;  // "0123456789\r\n"
  // Ten characters and the line end make 12, which is not more than the limit.
  auto replies = Talk({"EHLO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "0123456789", "."});
  EXPECT_EQ(replies.back(), kReplyQueued);
}

TEST_F(ConversationTest, DataErrorGivesTheWeatherReply) {
  const std::vector<std::string> mail = {"EHLO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA", "x", "."};
  // A failure that may pass is temporary; line ends in the text cannot start a reply of their own.
  EXPECT_EQ(Talk(mail, Status::Unavailable("webhook\r\nunreachable")).back(),
            "451 4.3.0 Error: transaction failed, blame it on the weather: webhook  unreachable");
  // This status and the next are not kUnavailable, so the reply is a permanent 554 instead of 451.
  EXPECT_EQ(Talk(mail, Status::DataLoss("failed to parse message")).back(),
            "554 5.0.0 Error: transaction failed, blame it on the weather: failed to parse message");
  EXPECT_EQ(Talk(mail, Status::InvalidArgument("parse url: Bad scheme")).back(),
            "554 5.0.0 Error: transaction failed, blame it on the weather: parse url: Bad scheme");
}

// The test calls OnLineTooLong itself, since noticing an overlong line is the job of whoever reads
// the input. The conversation is not given the line, only the fact.
TEST_F(ConversationTest, OverlongLines) {
  Conversation conv(backend_, settings_, "");
  std::string out;
  EXPECT_EQ(conv.max_line_bytes(), settings_.max_command_line_bytes);
  conv.OnLineTooLong(out);
  EXPECT_EQ(out, std::string(kReplyLineTooLong) + "\r\n");
  out.clear();
  for (const char* l : {"EHLO c", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"}) conv.OnLine(l, out);
  // The limit follows the state, so the reader has to ask again before each line.
  EXPECT_EQ(conv.max_line_bytes(), settings_.max_message_bytes + 1);
  out.clear();
  conv.OnLineTooLong(out);  // a data line longer than the whole limit
  EXPECT_EQ(out, "");
  // The overlong line only marked the message as too big; the refusal waits for the final dot.
  conv.OnLine(".", out);
  EXPECT_EQ(out, std::string(kReplySizeExceeded) + "\r\n");
}

TEST(CommandTest, ParsePathArg) {
  // Keywords come back in upper case, but values keep theirs: "8bitmime" stays as written, and it
  // is Conversation::Mail that ignores its case.
  auto p = ParsePathArg("FROM:<a@x> SIZE=12 body=8bitmime NOVALUE", "FROM");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, "<a@x>");
  ASSERT_EQ(p->params.size(), 3u);
  EXPECT_EQ(p->params[0], std::make_pair(std::string("SIZE"), std::string("12")));
  EXPECT_EQ(p->params[1], std::make_pair(std::string("BODY"), std::string("8bitmime")));
  EXPECT_EQ(p->params[2], std::make_pair(std::string("NOVALUE"), std::string()));
  // A path without brackets is accepted, as is a blank after the colon.
  EXPECT_EQ(ParsePathArg("to: bare@x", "TO")->path, "bare@x");
  // Inside brackets a blank belongs to the path; in a bare path it would end it.
  EXPECT_EQ(ParsePathArg("TO:<a b@x>", "TO")->path, "<a b@x>");
  EXPECT_FALSE(ParsePathArg("TO:<a@x>junk", "TO"));
  EXPECT_FALSE(ParsePathArg("TO:", "TO"));
  EXPECT_FALSE(ParsePathArg("TOO:<a@x>", "TO"));
}

TEST(CommandTest, Base64AndPlain) {
  // The length is given because the text contains NULs, and a plain C string would stop at the
  // first one. Eight characters with two "=" decode to 6 - 2 = 4 bytes.
  EXPECT_EQ(DecodeBase64("AHUAcA=="), std::string("\0u\0p", 4));
  EXPECT_EQ(DecodeBase64(""), std::string());
  // In order: a length that is not a multiple of four, data after padding, padding too early in
  // the group, a character outside the alphabet, and padding before the last group.
  for (const char* bad : {"A", "AB=C", "=AAA", "AAA*", "AA==AAAA"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  auto c = ParsePlainResponse(std::string("z\0u\0p", 5));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->authorization_id, "z");
  EXPECT_EQ(c->username, "u");
  EXPECT_EQ(c->password, "p");
  // One NUL makes two fields and three NULs make four; only two NULs, and so three fields, are
  // accepted.
  EXPECT_FALSE(ParsePlainResponse(std::string("u\0p", 3)));
  EXPECT_FALSE(ParsePlainResponse(std::string("a\0b\0c\0d", 7)));
}

}  // namespace
}  // namespace rampart::smtp
