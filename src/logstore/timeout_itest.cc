// The client's read time-out: a peer that accepts the connection and then
// stops talking fails the request, at the first byte or in the middle of an
// answer, instead of holding the caller for ever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "logstore/client.h"

namespace rampart::logstore {
namespace {

using namespace std::chrono_literals;

// A loopback listener; with `first_words` it accepts one connection, reads the
// request, sends those bytes and then nothing more. Without, it never accepts
// (the kernel completes the handshake alone).
class SilentPeer {
 public:
  explicit SilentPeer(std::string first_words) : words_(std::move(first_words)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!words_.empty()) {
      thread_ = std::thread([this] {
        conn_ = accept(fd_, nullptr, nullptr);
        char buf[4096];
        [[maybe_unused]] ssize_t n = recv(conn_, buf, sizeof buf, 0);
        n = send(conn_, words_.data(), words_.size(), MSG_NOSIGNAL);
      });
    }
  }
  ~SilentPeer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) close(conn_);
    close(fd_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string words_;
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ClientTimeoutTest, SilentPeerFailsTheRequestAfterTheReadTimeOut) {
  const struct {
    const char* name;
    const char* first_words;
  } cases[] = {
      {"says nothing after the handshake", ""},
      {"stops in the middle of the status line", "HTTP/1.1 20"},
      {"stops after the headers", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":"},
  };
  for (const auto& c : cases) {
    SilentPeer peer(c.first_words);
    ClientOptions options;
    options.connect_timeout = 2s;
    options.read_timeout = 1s;
    options.request_timeout = 120s;
    LogProject project("p", peer.endpoint(), "id", "secret", options);
    const auto start = std::chrono::steady_clock::now();
    Result<LogStore> store = project.GetLogStore("login_for_defense");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(store.has_value()) << c.name;
    const std::string want = "request to the log service at http://" + peer.endpoint() + " timed out after ";
    EXPECT_EQ(store.error().message().rfind(want, 0), 0u) << c.name << ": " << store.error().message();
    EXPECT_LT(took, 30s) << c.name;  // the read time-out, not the 120 s backstop
  }
}

}  // namespace
}  // namespace rampart::logstore
