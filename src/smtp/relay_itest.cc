// The relay end to end: real SMTP peers (Python smtplib, swaks, curl) talk to
// the SMTP server, which posts to a local webhook receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <thread>

#include "smtp/extract.h"
#include "smtp/replies.h"
#include "smtp/relay_server.h"
#include "smtp/testing/itest_support.h"

namespace rampart::smtp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::LogCapture;
using testing::RunCommand;
using testing::SourcePath;
using testing::WebhookReceiver;

constexpr std::time_t kFixedTime = 1798095909;  // 2026-12-24 07:05:09 UTC
constexpr const char* kFixedTimeText = "2026-12-24 07:05:09";

// A port that nothing listens on (bound once, then released).
uint16_t DeadPort() {
  // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, so a
  // later connection to that port is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs one relay on a thread of its own, next to a local webhook receiver and a capture of the
// log. A test calls StartRelay, drives the relay with external client programs, and checks three
// things: the SMTP replies in the client's output, the documents posted, and the log lines.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The document's time is local time, so the zone has to be fixed for kFixedTime to come out as
    // kFixedTimeText on every host.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  void TearDown() override { StopRelay(); }

  // The mailboxes each lead to a different end in WebhookSession::Data: two that deliver, one
  // without a URL, one answered with 500, one where nothing listens, and one whose URL cannot be
  // parsed. The two working URLs carry different tokens, so that the log can be searched for
  // either.
  Options RelayOptions(std::string user = "alert", std::string pass = "s3cret") {
    Options o;
    o.port = "0";
    o.health_port = "8081";
    o.relay.username = std::move(user);
    o.relay.password = std::move(pass);
    o.relay.mails = {
        {"ops@example.com", webhook_.Url("/hook?access_token=secret1")},
        {"dev@example.com", webhook_.Url("/hook2?access_token=secret2")},
        {"quiet@example.com", ""},
        {"fail@example.com", webhook_.Url("/fail")},
        {"down@example.com", "http://127.0.0.1:" + std::to_string(DeadPort()) + "/hook"},
        {"badurl@example.com", "http://[::1"},
    };
    return o;
  }

  void StartRelay(Options options) {
    relay_ = std::make_unique<RelayServer>(std::move(options));
    // The clock is replaced before the serving thread exists, because set_clock_for_test takes no
    // lock and sessions read the clock.
    relay_->backend().set_clock_for_test([] { return kFixedTime; });
    // Listening here rather than on the thread means that Port() is known and clients can connect
    // as soon as StartRelay returns.
    Status st = relay_->Listen();
    ASSERT_TRUE(st.ok()) << st.message();
    serving_ = std::thread([this] { serve_status_ = relay_->Serve(); });
  }

  // Close makes Serve return, and the join ends the thread before `serve_status_` is read, so that
  // field needs no lock. Without a relay this does nothing, which lets a test stop the relay
  // itself and TearDown call it again.
  void StopRelay() {
    if (!relay_) return;
    relay_->Close();
    serving_.join();
    EXPECT_TRUE(serve_status_.ok()) << serve_status_.message();
    relay_.reset();
  }

  std::string Port() const { return std::to_string(relay_->port()); }

  std::string Python(const std::string& args) {
    return RunCommand("/usr/bin/python3 " + SourcePath("src/smtp/testdata/smtp_client.py") + " " +
                      Port() + " " + args);
  }

  static std::string Fixture(const std::string& name) {
    return SourcePath("src/smtp/testdata/" + name);
  }

  // swaks sends the UTF-8 alert as the user "alert", with `flags` (e.g. "--tls") added; its dialogue.
  std::string SwaksAlert(const std::string& flags) {
    return RunCommand("swaks --server 127.0.0.1 --port " + Port() + " " + flags +
                      " --from a@x.test --to dev@example.com --auth PLAIN --auth-user alert --auth-password s3cret"
                      " --data @" + Fixture("alert_utf8_base64.eml"));
  }

  // Members are destroyed in reverse order, so the receiver and the log capture outlive the relay
  // that uses them.
  WebhookReceiver webhook_;
  LogCapture log_;
  std::unique_ptr<RelayServer> relay_;
  std::thread serving_;
  Status serve_status_;
};

TEST_F(RelayTest, ProviderAlertIsPostedWithHeadersAndMaskedUrlInTheLog) {
  StartRelay(RelayOptions());
  // The three replies answer MAIL, RCPT and the end of DATA. The last one is sent after the
  // webhook has answered, since Data waits for the POST.
  EXPECT_EQ(Python("send " + Fixture("alert_gbk_qp.eml") + " ops@example.com --auth alert s3cret"),
            "250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n250 2.0.0 OK: queued\n");
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  auto posts = webhook_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].path, "/hook");
  EXPECT_EQ(posts[0].query, "access_token=secret1");
  EXPECT_EQ(posts[0].headers["user-agent"], "QZMonitor");
  EXPECT_EQ(posts[0].headers["content-type"], "application/json");
  const std::string text =
      "【阿里云】尊敬的user@example.com:您的IP1.2.3.4遭受DDoS攻击，已进入黑洞。A&amp;BviaEmail";
  // Checked twice: against WebhookDocument, and below against the JSON spelled out by hand, so
  // that a mistake in the builder cannot hide itself.
  EXPECT_EQ(posts[0].body, WebhookDocument(kFixedTimeText, text));
  EXPECT_EQ(posts[0].body, std::string("{\"time\":\"") + kFixedTimeText + "\",\"data\":\"" + text +
                               "\"}");
  std::string log = log_.Text();
  EXPECT_THAT(log, HasSubstr("\tINFO\t"));
  EXPECT_THAT(log, HasSubstr("notify content: " + text + "\n"));
  // The token is replaced by "***" but host, port and path stay readable, so that an operator can
  // still tell which webhook was called.
  EXPECT_THAT(log, HasSubstr("notify url: " + webhook_.Url("/hook?access_token=***") +
                             ", response: hook-ok\n"));
  // The mailboxes come from a std::map and are listed in key order, hence "badurl" before "dev". A
  // URL that cannot be parsed is printed as it stands.
  EXPECT_THAT(log, HasSubstr("starting server at port: :0, health check port: 8081, mails: map["
                             "badurl@example.com:http://[::1 dev@example.com:" +
                             webhook_.Url("/hook2?access_token=***")));
  // Searches the whole log, not just the lines above, for the raw tokens. The second one belongs
  // to a mailbox that got no mail and could leak through the start line alone.
  EXPECT_THAT(log, Not(HasSubstr("secret1")));
  EXPECT_THAT(log, Not(HasSubstr("secret2")));
}

TEST_F(RelayTest, AuthPlainRightWrongAndUnset) {
  StartRelay(RelayOptions());
  EXPECT_EQ(Python("auth alert s3cret"), "235 2.7.0 Authentication successful\n");
  // A wrong password and a wrong user name get the same reply, so a client cannot learn which one
  // was right. "Alert" fails because the comparison is byte for byte.
  EXPECT_EQ(Python("auth alert wrong"), "454 4.7.0 invalid username or password\n");
  EXPECT_EQ(Python("auth Alert s3cret"), "454 4.7.0 invalid username or password\n");
  // The settings are fixed when the relay is built, so other credentials need a second relay.
  StopRelay();
  StartRelay(RelayOptions("", ""));
  // Empty credentials equal the empty settings byte for byte; the login must be refused all the
  // same.
  EXPECT_EQ(Python("auth '' ''"), "454 4.7.0 invalid username or password\n");
  EXPECT_EQ(Python("auth alert s3cret"), "454 4.7.0 invalid username or password\n");
}

TEST_F(RelayTest, RecipientsUnknownOtherCaseAndTheLastAcceptedWins) {
  StartRelay(RelayOptions());
  EXPECT_EQ(Python("sendmail " + Fixture("plain.eml") + " nobody@example.com"),
            "refused 451 4.0.0 invaild receive address\n");
  // The mailbox is looked up exactly as written, so a different case is an unknown recipient.
  EXPECT_EQ(Python("sendmail " + Fixture("plain.eml") + " OPS@example.com"),
            "refused 451 4.0.0 invaild receive address\n");
  EXPECT_EQ(Python("send " + Fixture("plain.eml") +
                   " ops@example.com nobody@example.com dev@example.com"),
            "250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n451 4.0.0 invaild receive address\n250 2.1.5 Recipient OK\n"
            "250 2.0.0 OK: queued\n");
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a second POST would be late
  auto posts = webhook_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/hook2");
  // A plain-text mail: everything white, tag-like or &nbsp; removed, quotes escaped.
  EXPECT_EQ(posts[0].body, std::string("{\"time\":\"") + kFixedTimeText +
                               "\",\"data\":\"Diskalmostfullonhost-1!say\\\"hi\\\"C:\\\\tempend\"}");
}

TEST_F(RelayTest, EmptyUrlLogsTheBodyAndPostsNothing) {
  StartRelay(RelayOptions());
  EXPECT_EQ(Python("send " + Fixture("alternative.eml") + " quiet@example.com"),
            "250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n250 2.0.0 OK: queued\n");
  // The logged body is the HTML part as decoded, with its tags, entity and line end: the text is
  // not cut down on this path.
  EXPECT_THAT(log_.Text(), HasSubstr("Data: <p>html&nbsp;part</p>\r\n"));
  // No waiting is needed here: a POST would have been finished before the client got its last
  // reply.
  EXPECT_TRUE(webhook_.Posts().empty());
}

TEST_F(RelayTest, WebhookFailuresAndErrorStatuses) {
  StartRelay(RelayOptions());
  // A 500 may pass: the sending server keeps the mail and tries again.
  EXPECT_EQ(Python("send " + Fixture("plain.eml") + " fail@example.com"),
            "250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n"
            "451 4.3.0 Error: transaction failed, blame it on the weather: webhook answered 500\n");
  EXPECT_THAT(log_.Text(), HasSubstr("\tERROR\t"));
  EXPECT_THAT(log_.Text(), HasSubstr("notify url: " + webhook_.Url("/fail") + ", status: 500, response: boom\n"));
  // Unreachable: the same, and the reply names no address.
  std::string out = Python("send " + Fixture("plain.eml") + " down@example.com");
  // The 451 tells the sending server to keep the mail and try again; the 554 replies further down
  // are final.
  EXPECT_THAT(out, HasSubstr("451 4.3.0 Error: transaction failed, blame it on the weather: "
                             "webhook unreachable\n"));
  EXPECT_THAT(out, Not(HasSubstr("127.0.0.1")));
  // This is libcurl's full error text, which goes to the log while the reply carries the short
  // cause.
  EXPECT_THAT(log_.Text(), HasSubstr("Couldn't connect to server"));
  // The number after the payload is how many reply lines to expect after the greeting: six for
  // EHLO, then one each for MAIL, RCPT, DATA and the end of the message make 10. "garbage" has no
  // header line, so the parser takes it for no message.
  out = Python(
      "raw 'EHLO p\\r\\nMAIL FROM:<a@x>\\r\\nRCPT TO:<ops@example.com>\\r\\nDATA\\r\\n"
      "garbage\\r\\n.\\r\\n' 10");
  EXPECT_THAT(out, HasSubstr("\n554 5.0.0 Error: transaction failed, blame it on the weather: "
                             "failed to parse message\n"));
  // The unusable URL is not noticed at RCPT but when the mail is to be posted, and comes back as a
  // final error.
  out = Python("send " + Fixture("plain.eml") + " badurl@example.com");
  EXPECT_THAT(out, HasSubstr("554 5.0.0 Error: transaction failed, blame it on the weather: parse url"));
}

TEST_F(RelayTest, RecipientLimitAndOversizeMail) {
  StartRelay(RelayOptions());
  std::string rcpts;
  // One recipient more than the limit of 50, so exactly the last RCPT is refused.
  for (int i = 0; i < 51; ++i) rcpts += " ops@example.com";
  std::string out = Python("send " + Fixture("plain.eml") + rcpts);
  EXPECT_THAT(out, HasSubstr("250 2.1.5 Recipient OK\n552 5.5.3 Maximum limit of 50 recipients reached\n"));
  EXPECT_THAT(out, HasSubstr("250 2.0.0 OK: queued"));  // the 50 accepted ones still get the mail

  char path[] = "/tmp/rampart_big_XXXXXX";
  int fd = mkstemp(path);
  // 1100 * 1024 is 1126400 bytes of body, above the 1048576 that the server announces with SIZE.
  std::string big = "Subject: big\r\n\r\n" + std::string(1100 * 1024, 'x') + "\r\n";
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  close(fd);
  EXPECT_EQ(Python(std::string("sendmail ") + path + " ops@example.com"),
            "552 5.3.4 Message size exceeds fixed maximum message size\n");
  unlink(path);
  // 1100000 bytes are also above the limit. The 250 after the refusal shows that the connection
  // stays usable.
  EXPECT_EQ(Python("big ops@example.com 1100000"),
            "552 5.3.4 Message size exceeds fixed maximum message size\n250 2.0.0 OK\n");
  // The one POST is from the mail with the 50 accepted recipients: they share a single delivery,
  // and neither oversize mail added another.
  EXPECT_EQ(webhook_.Posts().size(), 1u);
}

TEST_F(RelayTest, PipelinedCommandsAndOverlongLines) {
  StartRelay(RelayOptions());
  std::string out = Python(
      "raw 'EHLO p\\r\\nMAIL FROM:<a@x>\\r\\nRCPT TO:<ops@example.com>\\r\\nDATA\\r\\n"
      "Subject: p\\r\\n\\r\\n..dotted  line\\r\\n.\\r\\nNOOP\\r\\nQUIT\\r\\n' 12");
  // Compares the complete dialogue, so a missing, extra or reordered reply fails too. Commands
  // sent in one piece must be answered in the order they were sent.
  EXPECT_EQ(out,
            "220 localhost ESMTP Service Ready\n250-localhost Hello\n250-PIPELINING\n"
            "250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-AUTH PLAIN\n250 SIZE 1048576\n"
            "250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n"
            "354 Start mail input; end with <CRLF>.<CRLF>\n250 2.0.0 OK: queued\n250 2.0.0 OK\n"
            "221 2.0.0 Bye\n");
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  // SMTP doubles a dot at the start of a line. The server takes one away, and the extraction then
  // removes the two blanks: "..dotted  line" becomes ".dottedline".
  EXPECT_THAT(webhook_.Posts()[0].body, HasSubstr("\"data\":\".dottedline\""));

  // AUTH PLAIN with the "334" continuation, then cancelled with "*".
  out = Python("raw 'EHLO p\\r\\nAUTH PLAIN\\r\\nAGFsZXJ0AHMzY3JldA==\\r\\n' 8");
  // The six EHLO lines, the 334 and the final reply make the 8 lines asked for.
  EXPECT_THAT(out, HasSubstr("250 SIZE 1048576\n334 \n235 2.7.0 Authentication successful\n"));
  out = Python("raw 'EHLO p\\r\\nAUTH PLAIN\\r\\n*\\r\\n' 8");
  EXPECT_THAT(out, HasSubstr("250 SIZE 1048576\n334 \n501 5.0.0 Authentication cancelled\n"));

  // The 5000 bytes get a single 500 and the NOOP behind them is answered normally: the rest of an
  // overlong line is skipped, not read as further commands.
  out = Python("raw '" + std::string(5000, 'A') + "\\r\\nNOOP\\r\\nFOO\\r\\nVRFY x\\r\\n' 4");
  EXPECT_EQ(out,
            "220 localhost ESMTP Service Ready\n500 5.5.2 Line too long\n250 2.0.0 OK\n"
            "500 5.5.1 Command unrecognized\n"
            "252 2.5.0 Cannot VRFY user, but will accept message and attempt delivery\n");
}

TEST_F(RelayTest, SwaksAndCurlAsPeers) {
  StartRelay(RelayOptions());
  // swaks logs in with AUTH PLAIN, while the curl calls below send without a login, so both ways
  // to get a session are covered.
  std::string out = SwaksAlert("--pipeline");
  EXPECT_THAT(out, HasSubstr("235 2.7.0 Authentication successful"));
  EXPECT_THAT(out, HasSubstr("250 2.0.0 OK: queued"));
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  EXPECT_THAT(webhook_.Posts()[0].body, HasSubstr("【阿里云】尊敬的user@example.com"));

  out = RunCommand("curl -sS --max-time 30 smtp://127.0.0.1:" + Port() +
                   " --mail-from a@x.test --mail-rcpt ops@example.com --upload-file " +
                   Fixture("alert_gb18030_base64.eml") + " && echo curl-ok");
  // curl prints nothing when an upload succeeds; the echo runs only on exit status 0 and so stands
  // for success.
  EXPECT_THAT(out, HasSubstr("curl-ok"));
  // The count includes the mail from swaks, hence 2 here and index 1 below.
  ASSERT_TRUE(webhook_.WaitForPosts(2));
  EXPECT_EQ(webhook_.Posts()[1].path, "/hook");
  EXPECT_THAT(webhook_.Posts()[1].body, HasSubstr("黑洞。A&amp;BviaEmail"));

  out = RunCommand("curl -sS --max-time 30 smtp://127.0.0.1:" + Port() +
                   " --mail-from a@x.test --mail-rcpt Ops@example.com --upload-file " +
                   Fixture("plain.eml"));
  // "-sS" hides the progress but keeps the error text, where curl names the reply code it got.
  EXPECT_THAT(out, HasSubstr("451"));
}

TEST_F(RelayTest, IdleConnectionTimesOut) {
  Options o = RelayOptions();
  // Short enough for a quick test. The "eof" in the expected output shows that the server closes
  // the connection after the 421 and does not leave that to the client.
  o.engine.read_timeout_ms = 300;
  StartRelay(std::move(o));
  EXPECT_EQ(Python("idle"),
            "220 localhost ESMTP Service Ready\n421 4.4.2 Idle timeout, closing connection\neof\n");
}

// Puts three connections into different states, waits until all have reached them, and then closes
// the relay. Each peer must see its connection end, although none of them sent QUIT and the read
// timeout is ten minutes away.
TEST_F(RelayTest, CloseEndsEveryConnectionAtOnceAndDropsTheMailInProgress) {
  Options o = RelayOptions();
  o.engine.read_timeout_ms = 600'000;  // only Close can end these connections in time
  StartRelay(std::move(o));
  char dir_template[] = "/tmp/rampart_close_XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string script = SourcePath("src/smtp/testdata/smtp_client.py");
  struct Peer {
    std::string payload;
    // Reply lines to expect after the greeting. The third peer gets six for EHLO and one each for
    // MAIL, RCPT and DATA, which makes 9.
    int lines;
  } peers[] = {
      {"", 0},                                   // idle after the greeting
      {"HELO p\\r\\nMAIL FROM:<a@x>\\r\\n", 2},  // inside a transaction
      {"EHLO p\\r\\nMAIL FROM:<a@x>\\r\\nRCPT TO:<ops@example.com>\\r\\nDATA\\r\\n"
       "Subject: half\\r\\n\\r\\nfirst line\\r\\n",
       9},  // in the middle of the message
  };
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(3);
  const std::string port = Port();  // read before the threads: the relay goes away under them
  for (int i = 0; i < 3; ++i) {
    // `i` is copied because the loop goes on changing it. The rest is captured by reference, so
    // the threads have to be joined before those locals go away.
    threads.emplace_back([&, i] {
      outputs[i] = RunCommand("/usr/bin/python3 " + script + " " + port + " raw '" +
                              peers[i].payload + "' " + std::to_string(peers[i].lines) + " " +
                              dir + "/" + std::to_string(i));
    });
  }
  auto all_ready = [&] {
    for (int i = 0; i < 3; ++i) {
      // A peer creates the file named after its index once it has its replies; the file's
      // existence is the signal.
      if (access((dir + "/" + std::to_string(i)).c_str(), F_OK) != 0) return false;
    }
    return true;
  };
  // The limit keeps a peer that never gets ready from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_ready() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_ready()) << "peers did not reach their states";
  // Has to come before the joins: the peers wait for the server to end their connections, so
  // joining first would wait for the ten-minute timeout.
  StopRelay();
  for (auto& t : threads) t.join();
  for (const auto& out : outputs) EXPECT_THAT(out, HasSubstr("\neof\n")) << out;
  EXPECT_THAT(outputs[2], HasSubstr("354 Start mail input"));
  // The third peer never sent the closing dot, so its half message must not be posted.
  EXPECT_TRUE(webhook_.Posts().empty());
  RunCommand("rm -rf " + dir);
}

// A self-signed certificate and key made with openssl for one test.
class TlsFiles {
 public:
  // "-nodes" leaves the key without a passphrase, so it can be loaded unattended. The EC key is
  // also what makes the TLS 1.2 cipher names below contain ECDSA.
  TlsFiles() {
    char dir_template[] = "/tmp/rampart_tls_XXXXXX";
    dir_ = mkdtemp(dir_template);
    RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
               "-subj /CN=localhost -keyout " + key() + " -out " + cert());
  }
  ~TlsFiles() { RunCommand("rm -rf " + dir_); }
  std::string cert() const { return dir_ + "/cert.pem"; }
  std::string key() const { return dir_ + "/key.pem"; }

 private:
  std::string dir_;
};

TEST_F(RelayTest, StartTlsRelaysTheMailAndForgetsWhatWasSaidInTheClear) {
  TlsFiles files;
  Options o = RelayOptions();
  o.tls = TlsOptions{files.cert(), files.key(), false};
  StartRelay(std::move(o));
  // The client checks that STARTTLS is in the first EHLO reply and gone from the one sent over
  // TLS, and then logs in and sends the mail inside the encrypted connection.
  EXPECT_EQ(Python("tls " + Fixture("alert_gbk_qp.eml") + " ops@example.com --auth alert s3cret"),
            "offered\n220 2.0.0 Ready to start TLS TLSv1.3\nnot offered again\n"
            "235 2.7.0 Authentication successful\n250 2.1.0 Sender OK\n250 2.1.5 Recipient OK\n"
            "250 2.0.0 OK: queued\n");
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  EXPECT_THAT(webhook_.Posts()[0].body, HasSubstr("\"data\":\"【阿里云】尊敬的user@example.com"));

  // Pipelined behind STARTTLS, the RSET is dropped unanswered; over TLS the
  // session starts afresh and needs EHLO again.
  EXPECT_EQ(Python("tlsraw 'EHLO p\\r\\nSTARTTLS\\r\\nRSET\\r\\n' 8 "
                   "'NOOP\\r\\nMAIL FROM:<a@x>\\r\\n' 2"),
            "220 localhost ESMTP Service Ready\n250-localhost Hello\n250-PIPELINING\n"
            "250-8BITMIME\n250-ENHANCEDSTATUSCODES\n250-STARTTLS\n250-AUTH PLAIN\n"
            "250 SIZE 1048576\n220 2.0.0 Ready to start TLS\n"
            "250 2.0.0 OK\n503 5.5.1 Send HELO or EHLO first\n");

  // TLS 1.2 with a forward-secret AEAD cipher, but not with RSA key exchange or CBC.
  const std::string s_client = "echo QUIT | timeout 20 openssl s_client -brief -starttls smtp -connect 127.0.0.1:" + Port();
  std::string out = RunCommand(s_client + " -tls1_2");
  // "-tls1_2" pins the version, since the two sides would otherwise agree on TLS 1.3, as the first
  // client above did.
  EXPECT_THAT(out, HasSubstr("Protocol version: TLSv1.2")) << out;
  EXPECT_THAT(out, HasSubstr("Ciphersuite: ECDHE-ECDSA-")) << out;
  // The first name in the list stands for RSA key exchange, the second for CBC with a
  // forward-secret exchange. Without a common cipher the handshake fails and no protocol line is
  // printed.
  out = RunCommand(s_client + " -tls1_2 -cipher AES128-SHA:ECDHE-ECDSA-AES128-SHA");
  EXPECT_THAT(out, Not(HasSubstr("Protocol version:"))) << out;

  out = SwaksAlert("--tls");
  EXPECT_THAT(out, HasSubstr("220 2.0.0 Ready to start TLS"));
  EXPECT_THAT(out, HasSubstr("250 2.0.0 OK: queued"));
  // The openssl and raw dialogues above sent no mail, so this is the second POST.
  ASSERT_TRUE(webhook_.WaitForPosts(2));
  EXPECT_THAT(webhook_.Posts()[1].body, HasSubstr("【阿里云】尊敬的user@example.com"));
}

TEST_F(RelayTest, RequiredTlsRefusesAuthAndMailInTheClear) {
  TlsFiles files;
  Options o = RelayOptions();
  o.tls = TlsOptions{files.cert(), files.key(), true};
  StartRelay(std::move(o));
  // Seven EHLO lines, one more than without TLS because of STARTTLS, and two refusals make 9. EHLO
  // itself stays allowed in the clear, since the client learns of STARTTLS from it.
  std::string out = Python("raw 'EHLO p\\r\\nAUTH PLAIN AGFsZXJ0AHMzY3JldA==\\r\\nMAIL FROM:<a@x>\\r\\n' 9");
  EXPECT_THAT(out, HasSubstr("250 SIZE 1048576\n530 5.7.0 Must issue a STARTTLS command first\n"
                             "530 5.7.0 Must issue a STARTTLS command first\n"));
  // The same login and sender are accepted once the connection is encrypted.
  EXPECT_THAT(Python("tls " + Fixture("plain.eml") + " ops@example.com --auth alert s3cret"),
              HasSubstr("235 2.7.0 Authentication successful\n250 2.1.0 Sender OK\n"));
  ASSERT_TRUE(webhook_.WaitForPosts(1));
}

TEST_F(RelayTest, BrokenTlsPeersEndOnlyTheirOwnConnection) {
  TlsFiles files;
  Options o = RelayOptions();
  o.tls = TlsOptions{files.cert(), files.key(), false};
  StartRelay(std::move(o));
  // A ClientHello without STARTTLS is no command; the plain session just ends at EOF.
  for (const char* mode : {"hello-in-clear", "garbage", "cut"}) {
    std::string out = Python(std::string("badtls ") + mode);
    EXPECT_THAT(out, HasSubstr("\neof\n")) << mode;
    // The peer that starts with a ClientHello never asked for STARTTLS, so it cannot have received
    // the 220 for it.
    if (std::string(mode) != "hello-in-clear") {
      EXPECT_THAT(out, HasSubstr("220 2.0.0 Ready to start TLS")) << mode;
    }
  }
  // A normal client is still served after the three broken ones, which shows that their failures
  // stayed within their own connections.
  EXPECT_THAT(Python("tls " + Fixture("plain.eml") + " ops@example.com"), HasSubstr("250 2.0.0 OK: queued"));
  ASSERT_TRUE(webhook_.WaitForPosts(1));
  // One line per failed handshake, none for the plain peer.
  EXPECT_EQ(log_.Count("\tWARN\t"), 2) << log_.Text();
  EXPECT_EQ(log_.Count("TLS handshake with "), 2) << log_.Text();
  EXPECT_THAT(log_.Text(), HasSubstr(" failed: wrong version number\n"));  // the garbage
  EXPECT_THAT(log_.Text(), HasSubstr(" failed: stream truncated\n"));      // the half handshake
}

TEST_F(RelayTest, TlsFilesThatCannotBeUsedEndTheStartNamingTheKey) {
  TlsFiles files;
  // The cause is the system's for a file that cannot be opened, else OpenSSL's (never
  // just "asio.ssl error").
  struct Case {
    // Both paths and `required` are handed to TlsOptions in this order. The rows cover files that
    // cannot be opened, a directory, the key and certificate files used in each other's place, one
    // setting without the other, and TLS required with neither.
    std::string cert, key;
    bool required;
    std::string error_prefix;
  } cases[] = {
      {"/nonexistent/cert.pem", files.key(), false,
       "smtp_tls_cert: cannot load /nonexistent/cert.pem: No such file or directory"},
      {files.cert(), "/nonexistent/key.pem", false,
       "smtp_tls_key: cannot load /nonexistent/key.pem: No such file or directory"},
      {"/", files.key(), false, "smtp_tls_cert: cannot load /: "},
      {files.key(), files.key(), false, "smtp_tls_cert: cannot load " + files.key() + ": no start line"},
      {files.cert(), files.cert(), false, "smtp_tls_key: cannot load " + files.cert() + ": "},
      {files.cert(), "", false, "smtp_tls_key: not set, but smtp_tls_cert is"},
      {"", "", true, "smtp_require_tls needs smtp_tls_cert and smtp_tls_key"},
  };
  for (const auto& c : cases) {
    Options o = RelayOptions();
    o.tls = TlsOptions{c.cert, c.key, c.required};
    RelayServer relay(std::move(o));
    // Called directly on the test's thread: a bad setting makes Serve return instead of blocking.
    // The fixture's relay is not used, so TearDown has nothing to stop.
    Status st = relay.Serve();
    ASSERT_FALSE(st.ok()) << c.error_prefix;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message is a library's or system's text and may differ between hosts.
    EXPECT_EQ(st.message().rfind(c.error_prefix, 0), 0u) << st.message();
    EXPECT_THAT(st.message(), Not(HasSubstr("asio.ssl error")));
    // Some expected prefixes end in ": "; a message that ended there too would lack its cause.
    EXPECT_NE(st.message().back(), ' ') << st.message();
  }
  // The settings are checked before the start is logged, so a failed start leaves no line that
  // claims otherwise.
  EXPECT_THAT(log_.Text(), Not(HasSubstr("starting server")));
}

TEST_F(RelayTest, SenderSettingsThatCannotWorkEndTheStart) {
  // An IPv4 prefix has at most 32 bits, so /33 is invalid. In the second row the password is set
  // and the user name is not: AUTH could never succeed, and requiring it would shut out every
  // sender.
  struct Case {
    std::vector<std::string> allow;
    bool require_auth;
    std::string username;
    std::string error;
  } cases[] = {
      {{"10.0.0.0/33"}, false, "u", "smtp_allow: invalid network: 10.0.0.0/33"},
      {{}, true, "", "smtp_require_auth needs smtp_username and smtp_password"},
  };
  for (const auto& c : cases) {
    Options o = RelayOptions();
    o.allow = c.allow;
    o.engine.require_auth = c.require_auth;
    o.relay.username = c.username;
    o.relay.password = "p";
    RelayServer relay(std::move(o));
    // These messages hold no text from the system, so they are compared whole rather than by
    // prefix.
    EXPECT_EQ(relay.Serve().message(), c.error);
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr("starting server")));
}

}  // namespace
}  // namespace rampart::smtp
