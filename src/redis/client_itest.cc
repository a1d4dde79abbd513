// The client against a real redis-server: TLS (verified, refused, mutual),
// ACL users, and errors that name the server and the time-out.
#include "redis/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "testing/ports.h"
#include "testing/redis_server.h"
#include "testing/shell.h"
#include "testing/test_certs.h"

namespace rampart::redis {
namespace {

using testing::RedisServer;
using testing::TestCerts;

// The value of a field, read through the server's plain port.
std::string HGet(const RedisServer& server, const std::string& key, const std::string& field) {
  redisContext* c = server.Connect();
  auto* r = static_cast<redisReply*>(redisCommand(c, "HGET %s %s", key.c_str(), field.c_str()));
  std::string out = r != nullptr && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "(none)";
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

// Runs one admin command (space-separated words) on the plain port; gives the reply's text.
std::string Admin(const RedisServer& server, const std::string& command) {
  redisContext* c = server.Connect();
  auto* r = static_cast<redisReply*>(redisCommand(c, command.c_str()));
  std::string out = r == nullptr ? "(no reply)" : r->str != nullptr ? std::string(r->str, r->len) : "";
  if (r) freeReplyObject(r);
  redisFree(c);
  return out;
}

Options Base(int port) {
  Options o;
  o.port = port;
  o.pool_size = 2;
  o.dial_timeout = std::chrono::milliseconds(2000);
  o.io_timeout = std::chrono::milliseconds(2000);
  return o;
}

Status WriteOne(Client& client, const std::string& code) {
  std::vector<Status> s = client.HMSetPipelined("userweight", {{{code, "-1"}}});
  return s.front();
}

class RedisTlsTest : public ::testing::Test {
 protected:
  RedisTlsTest()
      : server_({"--tls-cert-file", certs_.server_cert(), "--tls-key-file", certs_.server_key(), "--tls-ca-cert-file",
                 certs_.ca(), "--tls-auth-clients", "optional"},
                true),
        mutual_({"--tls-cert-file", certs_.server_cert(), "--tls-key-file", certs_.server_key(), "--tls-ca-cert-file",
                 certs_.ca(), "--tls-auth-clients", "yes"},
                true) {}

  TestCerts certs_;
  RedisServer server_;
  RedisServer mutual_;  // asks every client for a certificate
};

TEST_F(RedisTlsTest, WritesOverTlsOnlyWhenTheServerAndWeAreWhoWeSay) {
  struct Case {
    const char* name;
    bool mutual;       // against the server that wants a client certificate
    bool other_ca;     // verify the server against a CA that did not sign it
    bool client_cert;  // present ours
    const char* server_name;
    const char* error;  // empty: the write succeeds; else a part of the error
  };
  const Case cases[] = {
      {"server verified by its CA", false, false, false, "", ""},
      {"server verified by name", false, false, false, "localhost", ""},
      {"CA that did not sign the server", false, true, false, "", "TLS handshake: "},
      {"name not on the certificate", false, false, false, "redis.example", "TLS handshake: "},
      {"mutual TLS with our certificate", true, false, true, "", ""},
      // TLS 1.3 ends the handshake before the server has checked us: its alert ("certificate
      // required") is read after, or, on a busy machine, found behind a reset of our write.
      {"mutual TLS without our certificate", true, false, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedisServer& server = c.mutual ? mutual_ : server_;
    Options o = Base(server.tls_port());
    o.tls.enabled = true;
    o.tls.ca_file = c.other_ca ? certs_.other_ca() : certs_.ca();
    o.tls.server_name = c.server_name;
    if (c.client_cert) {
      o.tls.cert_file = certs_.client_cert();
      o.tls.key_file = certs_.client_key();
    }
    Client client(o);
    const std::string code = std::string("dev-") + c.name;
    Status s = WriteOne(client, code);
    const std::string where = "redis 127.0.0.1:" + std::to_string(server.tls_port()) + ": ";
    const bool refused = c.mutual && !c.client_cert;
    if (std::string(c.error).empty() && !refused) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(HGet(server, "userweight", code), "-1");
      continue;
    }
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind(where + c.error, 0), 0u) << s.message();
    EXPECT_EQ(HGet(server, "userweight", code), "(none)");
    const char* reason = refused ? "alert certificate required" : "certificate verify failed";
    EXPECT_NE(s.message().find(reason), std::string::npos) << s.message();
  }
}

TEST_F(RedisTlsTest, FilesThatCannotBeLoadedAreNamedWithOpenSslsReason) {
  struct Case {
    std::string ca, cert, key;
    std::string error;
  };
  const std::string missing = "/nonexistent/ca.pem";
  const Case cases[] = {
      {missing, "", "", "TLS: CA file " + missing + ": "},
      {certs_.ca(), certs_.client_key(), certs_.client_key(), "TLS: certificate file " + certs_.client_key() + ": "},
      {certs_.ca(), certs_.client_cert(), certs_.server_key(), "TLS: key file " + certs_.server_key() + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Options o = Base(server_.tls_port());
    o.tls = {.enabled = true, .ca_file = c.ca, .cert_file = c.cert, .key_file = c.key};
    Client client(o);
    Status s = client.Ping();
    const std::string where = "redis 127.0.0.1:" + std::to_string(server_.tls_port()) + ": ";
    EXPECT_EQ(s.message().rfind(where + c.error, 0), 0u) << s.message();
    EXPECT_GT(s.message().size(), (where + c.error).size()) << "no reason given";
  }
}

// The least ACL docs/deploying.md gives, as its ready line.
std::string DocumentedAclLine() {
  std::ifstream in(testing::SourcePath("docs/deploying.md"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("ACL SETUSER rampart ", 0) == 0) return line;
  }
  return "";
}

TEST(RedisAclTest, TheDocumentedUserWritesAndARefusalNamesTheUserAndRedissReason) {
  RedisServer server;
  std::string line = DocumentedAclLine();
  ASSERT_FALSE(line.empty()) << "docs/deploying.md has no ACL SETUSER rampart line";
  const std::string placeholder = ">PASSWORD";
  ASSERT_NE(line.find(placeholder), std::string::npos) << line;
  line.replace(line.find(placeholder), placeholder.size(), ">s3cret-pw");
  ASSERT_EQ(Admin(server, line), "OK");
  ASSERT_EQ(Admin(server, "ACL SETUSER nohash on >other-pw ~elsewhere +@all"), "OK");

  struct Case {
    const char* user;
    const char* password;
    const char* error;  // the start of the error after the server's name; empty: writes
    StatusCode code;    // a refused login has a code of its own, which the config check branches on
  };
  const Case cases[] = {
      {"rampart", "s3cret-pw", "", StatusCode::kOk},
      {"rampart", "wrong-pw", "AUTH as user rampart refused: WRONGPASS ", StatusCode::kUnauthenticated},
      {"nohash", "other-pw", "NOPERM ", StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + std::string("/") + c.password);
    Options o = Base(server.port());
    o.username = c.user;
    o.password = c.password;
    Client client(o);
    Status s = WriteOne(client, "acl-dev");
    EXPECT_EQ(s.code(), c.code) << s.message();
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      continue;
    }
    // A refused login names Redis and the user; a refused command is Redis's own text.
    const std::string where = std::string(c.error).rfind("AUTH", 0) == 0 ? server.addr() : "";
    const std::string expected = where.empty() ? c.error : "redis " + where + ": " + c.error;
    EXPECT_EQ(s.message().rfind(expected, 0), 0u) << s.message();
    EXPECT_EQ(s.message().find(c.password), std::string::npos) << "the password is in: " << s.message();
  }
}

// Listens on a free loopback port; the kernel completes every handshake and nothing is
// ever answered. Closed with the object.
class SilentListener {
 public:
  SilentListener() : port_(testing::UnusedPort()), fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0;
  }
  ~SilentListener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int port_;
  int fd_;
  bool bound_ = false;
};

TEST(RedisErrorsTest, AServerThatAnswersNothingTimesOutWithItsAddress) {
  SilentListener silent;
  ASSERT_TRUE(silent.bound());
  const int port = silent.port();
  Options o = Base(port);
  o.io_timeout = std::chrono::milliseconds(500);
  Client client(o);
  EXPECT_EQ(client.Ping().message(), "redis 127.0.0.1:" + std::to_string(port) + ": read timed out after 0.5 s");
  silent.Close();

  // Nobody listening at all.
  EXPECT_EQ(client.Ping().message(), "redis 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused");
}

TEST_F(RedisTlsTest, TheTimeOutsHoldOverTls) {
  SilentListener silent;
  ASSERT_TRUE(silent.bound());
  Options o = Base(silent.port());
  o.tls = {.enabled = true, .ca_file = certs_.ca()};
  o.dial_timeout = std::chrono::milliseconds(500);
  EXPECT_EQ(Client(o).Ping().message(),
            "redis 127.0.0.1:" + std::to_string(silent.port()) + ": TLS handshake timed out after 0.5 s");

  // Frozen after the handshake: the next command's reply times out; thawed, a new connection works.
  Options f = Base(server_.tls_port());
  f.tls = {.enabled = true, .ca_file = certs_.ca()};
  f.io_timeout = std::chrono::milliseconds(500);
  Client client(f);
  ASSERT_TRUE(client.Ping().ok());
  ASSERT_EQ(kill(server_.pid(), SIGSTOP), 0);
  Status frozen = client.Ping();
  kill(server_.pid(), SIGCONT);
  EXPECT_EQ(frozen.message(),
            "redis 127.0.0.1:" + std::to_string(server_.tls_port()) + ": read timed out after 0.5 s");
  EXPECT_TRUE(client.Ping().ok());
}

}  // namespace
}  // namespace rampart::redis
