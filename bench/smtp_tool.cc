// Parts of the mail-relay benchmark (bench/smtp drives them):
//   smtp_tool receiver                 a webhook receiver; prints its port
//   smtp_tool relay --webhook URL [--tls-cert F --tls-key F]
//       our relay for ops@example.com (with STARTTLS when given the files); prints its port
//   smtp_tool load --port P --mail FILE [--clients 64] [--seconds 10] [--per-mail plain|tls]
//       64 SMTP clients, each sending mails back to back on one connection, or
//       with --per-mail each mail on a connection of its own (tls: after
//       STARTTLS, a full handshake each time);
//       prints "mails=<n> seconds=<s> rate=<mails/s> errors=<n>"
// receiver and relay run until standard input closes.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "admin/http_server.h"
#include "smtp/relay_server.h"

namespace {

using namespace rampart;

// The scan starts at index 2 because argv[1] is the mode, and it stops one short of the end, so a
// name in last place with no value after it yields def. The first match wins.
std::string Arg(int argc, char** argv, const std::string& name, const std::string& def) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return def;
}

// Blocks the calling thread and discards what it reads; whoever started the process stops it by
// closing its input.
void WaitForStdinEof() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int Receiver() {
  admin::RouteTable routes;
  // Atomic because requests are handled off this thread; relaxed order is enough for a counter
  // that guards no other data.
  std::atomic<uint64_t> posts{0};
  routes.Handle("/hook", [&](const admin::HttpRequest&, admin::HttpResponse& res) {
    posts.fetch_add(1, std::memory_order_relaxed);
    res.body = "{\"errcode\":0}";
  });
  admin::HttpServer server(routes, 4);
  if (Status st = server.Listen("0"); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("%u\n", server.port());
  // Standard output is fully buffered when it is a pipe, so without the flush a driver waiting for
  // the port would see nothing until exit.
  std::fflush(stdout);
  // Serving on its own thread leaves this one free to wait for end of input. Close() has to come
  // before join(), which waits for Serve() to return.
  std::thread serving([&] { (void)server.Serve(); });
  WaitForStdinEof();
  server.Close();
  serving.join();
  // The total goes to standard error, which leaves the port as the only thing on standard output.
  std::fprintf(stderr, "receiver: %llu posts\n", static_cast<unsigned long long>(posts.load()));
  return 0;
}

int RunRelay(const std::string& webhook, const std::string& cert, const std::string& key) {
  smtp::Options options;
  options.port = "0";
  options.health_port = "-";
  // Load() sends to this same address, so the two must change together.
  options.relay.mails = {{"ops@example.com", webhook}};
  options.tls.cert_file = cert;
  options.tls.key_file = key;
  smtp::RelayServer relay(std::move(options));
  if (Status st = relay.Listen(); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("%u\n", relay.port());
  std::fflush(stdout);
  std::thread serving([&] { (void)relay.Serve(); });
  WaitForStdinEof();
  relay.Close();
  serving.join();
  return 0;
}

// A blocking SMTP client that reads replies line by line.
class Client {
 public:
  // Succeeds only once the 220 greeting has been read, so the next reply belongs to the caller's
  // first command. On failure the descriptor stays in fd_ for the destructor to close.
  bool Connect(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    int one = 1;
    // Without this, Nagle's algorithm could hold back a small write while earlier data is
    // unacknowledged, and the benchmark would measure that delay.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Expect("220", 1);
  }
  ~Client() {
    // SSL_free leaves the descriptor open, since SSL_set_fd does not take ownership of it; the
    // close below is still needed.
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }
  // STARTTLS and a full handshake (no session is resumed).
  bool StartTls(SSL_CTX* ctx) {
    // Nothing may be left in buf_ here: bytes read in plain text would otherwise be taken later
    // for replies that came through TLS.
    if (!Send("STARTTLS\r\n") || !Expect("220", 1) || !buf_.empty()) return false;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_connect(ssl_) == 1;
  }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                                  : write(fd_, s.data() + off, s.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads `replies` final reply lines; true when each starts with `code`.
  bool Expect(const char* code, int replies) {
    // A wrong code does not end the loop, so the remaining replies are still consumed.
    // Expect("250", 2) on "550 no" then "250 OK" reads both lines and returns false.
    bool ok = true;
    while (replies > 0) {
      std::string line;
      if (!ReadLine(line)) return false;
      // For "250-SIZE" followed by "250 OK", only the second line is compared and counted.
      if (line.size() >= 4 && line[3] == '-') continue;  // a continuation line
      ok = ok && line.compare(0, 3, code) == 0;
      --replies;
    }
    return ok;
  }

 private:
  // Returns one line without its LF but with any CR. One read may bring several replies: for "250
  // OK\r\n250 OK\r\n354 go\r\n", pos_ moves from 0 to 8, then 16, then 24, where the buffer is
  // cleared.
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line = buf_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
        return true;
      }
      char chunk[4096];
      ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string buf_;
  size_t pos_ = 0;
};

// kNo keeps one connection per client for the whole run; the other two open a new one for each
// mail.
enum class PerMail { kNo, kPlain, kTls };

int Load(int port, const std::string& mail_file, int clients, double seconds, PerMail per_mail) {
  std::ifstream in(mail_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string message = ss.str();  // already CRLF, no line starting with "."
  // The final dot must stand on a line of its own: "Hi" becomes "Hi\r\n.\r\n". The size test comes
  // first because size() - 2 would wrap around on a shorter message.
  if (message.size() < 2 || message.compare(message.size() - 2, 2, "\r\n") != 0) message += "\r\n";
  const std::string envelope = "MAIL FROM:<alert@provider.example>\r\nRCPT TO:<ops@example.com>\r\nDATA\r\n";
  const std::string body = message + ".\r\n";
  // One context serves all client threads, so it is freed only after they are joined.
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());  // the relay's certificate is not checked
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);

  std::atomic<uint64_t> mails{0}, errors{0};
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  // MAIL, RCPT and DATA pipelined, then the message.
  auto send_mail = [&](Client& c) {
    // The two 250 replies answer MAIL and RCPT, and 354 answers DATA; the body is held back until
    // that 354 arrives.
    if (!c.Send(envelope) || !c.Expect("250", 2) || !c.Expect("354", 1) || !c.Send(body)) return false;
    return c.Expect("250", 1);
  };
  auto open = [&](Client& c) {
    if (!c.Connect(port) || !c.Send("EHLO load\r\n") || !c.Expect("250", 1)) return false;
    if (per_mail != PerMail::kTls) return true;
    // EHLO is repeated because SMTP starts afresh after the TLS handshake.
    return c.StartTls(tls) && c.Send("EHLO load\r\n") && c.Expect("250", 1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      if (per_mail != PerMail::kNo) {
        // The deadline is checked only between mails, so one already begun runs to its end.
        while (std::chrono::steady_clock::now() < deadline) {
          Client c;
          bool ok = open(c) && send_mail(c);
          (ok ? mails : errors).fetch_add(1, std::memory_order_relaxed);
          if (ok) c.Send("QUIT\r\n");
        }
        return;
      }
      Client c;
      if (!open(c)) {
        // A client that cannot open its connection counts as a single error and stops, while the
        // others carry on.
        errors.fetch_add(1);
        return;
      }
      while (std::chrono::steady_clock::now() < deadline) {
        (send_mail(c) ? mails : errors).fetch_add(1, std::memory_order_relaxed);
      }
      c.Send("QUIT\r\n");
    });
  }
  for (auto& t : threads) t.join();
  SSL_CTX_free(tls);
  // Measured after the joins, so mails that overran the deadline count in both figures: 50000
  // mails in 10.25 seconds give rate=4878.0, not 5000.0.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("mails=%llu seconds=%.2f rate=%.1f errors=%llu\n",
              static_cast<unsigned long long>(mails.load()), elapsed,
              static_cast<double>(mails.load()) / elapsed,
              static_cast<unsigned long long>(errors.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: smtp_tool receiver | relay --webhook URL | load --port P --mail F\n");
    return 2;
  }
  std::string mode = argv[1];
  if (mode == "receiver") return Receiver();
  if (mode == "relay") {
    return RunRelay(Arg(argc, argv, "--webhook", ""), Arg(argc, argv, "--tls-cert", ""),
                    Arg(argc, argv, "--tls-key", ""));
  }
  if (mode == "load") {
    // A --per-mail value other than "tls" or "plain" selects kNo, just as leaving the option out
    // does.
    return Load(std::stoi(Arg(argc, argv, "--port", "0")), Arg(argc, argv, "--mail", ""),
                std::stoi(Arg(argc, argv, "--clients", "64")),
                std::stod(Arg(argc, argv, "--seconds", "10")),
                Arg(argc, argv, "--per-mail", "") == "tls"     ? PerMail::kTls
                : Arg(argc, argv, "--per-mail", "") == "plain" ? PerMail::kPlain
                                                               : PerMail::kNo);
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
