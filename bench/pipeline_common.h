// Shared by the pipeline benchmark and the soak tool: login event texts and an HTTP sink
// that answers 200 to every request and keeps nothing (the log service's stand-in).
#pragma once

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace rampart::bench {

// About 255 bytes; every eighth event lacks bit 5 and is dropped by the filter.
inline std::string Event(int i) {
  char buf[320];
  int n = std::snprintf(
      buf, sizeof buf,
      R"({"userid":%d,"appid":10001,"channelid":2001,"version":3000012,"devicecode":"%08x-4c1d-4e8a-9b7f-%012d",)"
      R"("actiontime":"2020-11-28 15:%02d:%02d","event":%d,"hallip":"10.%d.%d.%d","hallid":%d,)"
      R"("hallport":%d,"ismingamelogin":%s})",
      100000 + i, i * 2654435761u, i, (i / 60) % 60, i % 60, (i % 8 == 0) ? 64 : 33, i % 200,
      (i / 200) % 250, i % 250, 100 + i % 900, 8000 + i % 1000, i % 2 ? "true" : "false");
  return std::string(buf, n);
}

// An HTTP sink that answers 200 to every request and keeps nothing.
class DiscardSink {
 public:
  DiscardSink() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 128) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { Serve(c); }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  static void Serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)close(c);
        buf.append(chunk, n);
      }
      std::size_t body = 0;
      for (std::size_t pos = 0; pos < head_end;) {
        std::size_t eol = buf.find("\r\n", pos);
        if (eol - pos > 15 && strncasecmp(buf.data() + pos, "content-length:", 15) == 0) {
          body = std::stoul(buf.substr(pos + 15, eol - pos - 15));
        }
        pos = eol + 2;
      }
      std::size_t total = head_end + 4 + body;
      while (buf.size() < total) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)close(c);
        buf.append(chunk, n);
      }
      buf.erase(0, total);
      static constexpr char kReply[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nx-log-requestid: bench\r\n\r\n";
      if (write(c, kReply, sizeof kReply - 1) < 0) return (void)close(c);
    }
  }
  int fd_;
  int port_;
};

}  // namespace rampart::bench
