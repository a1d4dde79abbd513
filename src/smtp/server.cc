#include "smtp/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <utility>

#include "logging/logger.h"
#include "metrics/metrics.h"
#include "smtp/conversation.h"
#include "net/listen.h"
#include "smtp/replies.h"

namespace rampart::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One SMTP connection. Kept alive by its pending handlers (shared_from_this);
// every member is touched only on the socket's strand, except that the
// delivery pool reads the conversation's session and message while the
// strand waits for the delivery's outcome. After STARTTLS every read and
// write goes through tls_, which wraps the socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(SmtpServer& server, tcp::socket socket, std::string remote)
      : server_(server),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        remote_(remote),
        conv_(server.backend_, server.settings_, std::move(remote)) {}

  ~Connection() { server_.Unregister(this); }

  void Start() {
    out_ = conv_.Greeting();
    Write(/*then_close=*/false);
  }

  // Posted by the server: close at once, whatever is in progress.
  void Close() {
    closed_ = true;
    error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }

 private:
  void ArmTimer(int64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    uint64_t gen = ++timer_gen_;
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_ || self->closed_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void DisarmTimer() {
    ++timer_gen_;
    timer_.cancel();
  }

  void Read() {
    if (closed_) return;
    ArmTimer(server_.settings_.read_timeout_ms);
    auto on_read = [self = shared_from_this()](error_code ec, size_t n) {
      self->DisarmTimer();
      // The time-out may have fired just as the read completed: only an
      // aborted read is a time-out.
      bool timed_out = std::exchange(self->timed_out_, false);
      if (self->closed_) return;
      if (ec) {
        if (timed_out) {
          self->out_.assign(kReplyTimeout).append("\r\n");
          self->Write(/*then_close=*/true);
          return;
        }
        self->Close();  // peer gone or reset
        return;
      }
      self->in_.append(self->chunk_.data(), n);
      self->Process();
    };
    if (tls_) {
      tls_->async_read_some(asio::buffer(chunk_), std::move(on_read));
    } else {
      socket_.async_read_some(asio::buffer(chunk_), std::move(on_read));
    }
  }

  // Feeds every complete line to the conversation, then writes the replies.
  void Process() {
    out_.clear();
    size_t pos = 0;  // start of the first unconsumed line in in_
    Conversation::Action action = Conversation::Action::kContinue;
    while (action == Conversation::Action::kContinue) {
      size_t lf = in_.find('\n', std::max(scan_, pos));
      if (lf == std::string::npos) {
        scan_ = in_.size();
        if (in_.size() - pos > conv_.max_line_bytes() + 1) {  // +1: a CR waiting for its LF
          pos = in_.size();
          discarding_ = true;
          conv_.OnLineTooLong(out_);
        }
        break;
      }
      std::string_view line(in_.data() + pos, lf - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (discarding_) {
        discarding_ = false;  // the tail of an over-long line
      } else if (line.size() > conv_.max_line_bytes()) {
        action = conv_.OnLineTooLong(out_);
      } else {
        action = conv_.OnLine(line, out_);
      }
      pos = lf + 1;
    }
    in_.erase(0, pos);
    scan_ = scan_ > pos ? scan_ - pos : 0;
    if (action == Conversation::Action::kClose) return Write(/*then_close=*/true);
    if (action == Conversation::Action::kDeliver) return Deliver();
    if (action == Conversation::Action::kStartTls) return Write(false, false, /*then_tls=*/true);
    if (out_.empty()) return Read();
    Write(/*then_close=*/false);
  }

  void Deliver() {
    // Replies of pipelined commands before DATA's end go out with its reply.
    asio::post(server_.delivery_pool_, [self = shared_from_this()] {
      Status status = self->conv_.session().Data(self->conv_.message());
      asio::post(self->socket_.get_executor(), [self, status = std::move(status)] {
        if (self->closed_) return;
        self->conv_.OnDelivered(status, self->out_);
        self->Write(/*then_close=*/false, /*then_process=*/true);
      });
    });
  }

  void Write(bool then_close, bool then_process = false, bool then_tls = false) {
    if (closed_) return;
    ArmTimer(server_.settings_.write_timeout_ms);
    auto on_written = [self = shared_from_this(), then_close, then_process, then_tls](error_code ec,
                                                                                     size_t) {
      self->DisarmTimer();
      self->timed_out_ = false;
      if (self->closed_) return;
      if (ec || then_close) return self->Close();
      self->out_.clear();
      if (then_tls) return self->Handshake();
      // Lines that arrived behind the final dot are already buffered.
      if (then_process) return self->Process();
      self->Read();
    };
    if (tls_) {
      asio::async_write(*tls_, asio::buffer(out_), std::move(on_written));
    } else {
      asio::async_write(socket_, asio::buffer(out_), std::move(on_written));
    }
  }

  void Handshake() {
    // Input that came in the clear behind STARTTLS must not count as said
    // over TLS: it is dropped unread.
    in_.clear();
    scan_ = 0;
    discarding_ = false;
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *server_.tls_);
    ArmTimer(server_.settings_.read_timeout_ms);
    tls_->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      self->DisarmTimer();
      bool timed_out = std::exchange(self->timed_out_, false);
      if (self->closed_) return;
      if (ec) {
        LOG_WARN("TLS handshake with {} failed: {}", self->remote_,
                 timed_out ? std::string("timed out") : ec.message());
        return self->Close();
      }
      self->conv_.OnTlsStarted();
      self->Read();
    });
  }

  SmtpServer& server_;
  tcp::socket socket_;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;  // set by STARTTLS
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
  bool discarding_ = false;
  const std::string remote_;
  Conversation conv_;
  std::array<char, 16 * 1024> chunk_{};
  std::string in_;
  size_t scan_ = 0;
  std::string out_;
};

namespace {

EngineSettings WithTls(EngineSettings settings, bool offered) {
  settings.starttls = offered;
  if (!offered) settings.require_tls = false;
  return settings;
}

}  // namespace

SmtpServer::SmtpServer(MailBackend& backend, EngineSettings settings,
                       std::shared_ptr<asio::ssl::context> tls, size_t io_threads,
                       size_t delivery_threads)
    : backend_(backend),
      tls_(std::move(tls)),
      settings_(WithTls(std::move(settings), tls_ != nullptr)),
      io_thread_count_(io_threads != 0 ? io_threads
                                       : std::max<size_t>(2, std::thread::hardware_concurrency())),
      delivery_pool_(delivery_threads),
      acceptor_(asio::make_strand(io_)) {}

SmtpServer::~SmtpServer() {
  Close();
  delivery_pool_.join();
  io_.stop();
  for (auto& t : io_threads_) t.join();
}

Status SmtpServer::Listen(std::string_view bind, std::string_view port) {
  Status st = net::ListenOnAddress(acceptor_, bind, port);
  if (!st.ok()) return st;
  port_ = acceptor_.local_endpoint().port();
  return Status::Ok();
}

Status SmtpServer::Serve() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return Status::Ok();
  }
  // The threads end in the destructor.
  net::StartIoThreads(io_, io_thread_count_, io_threads_);
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  base::MutexLock lock(mu_);
  while (!done_) done_cv_.Wait(mu_);
  return serve_status_;
}

void SmtpServer::Accept() {
  net::AcceptConnections(acceptor_, io_, [this](tcp::socket socket) { Admit(std::move(socket)); },
                         [this](Status st) { Finish(std::move(st)); });
}

void SmtpServer::Admit(tcp::socket socket) {
  error_code rec;
  tcp::endpoint remote = socket.remote_endpoint(rec);
  std::string remote_text =
      rec ? std::string() : fmt::format("{}:{}", remote.address().to_string(), remote.port());
  if (!allow_.empty() && (rec || !allow_.Allows(remote.address()))) {
    // A dual-stack listener sees IPv4 peers as IPv4-mapped: named as IPv4.
    const asio::ip::address a = remote.address();
    const bool mapped = a.is_v6() && a.to_v6().is_v4_mapped();
    Refuse(std::move(socket),
           mapped ? fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string(),
                                remote.port())
                  : remote_text);
    return;
  }
  static metrics::Counter& accepted = metrics::Metrics::Default().GetCounter(
      "rampart_smtp_connections_total", "SMTP connections accepted.");
  accepted.Inc();
  // Every reply is written whole: nothing to gain from Nagle's delay, which
  // would hold a reply behind the TLS session tickets sent just before it.
  socket.set_option(tcp::no_delay(true), rec);
  auto conn = std::make_shared<Connection>(*this, std::move(socket), std::move(remote_text));
  Register(conn);
  asio::post(conn->executor(), [conn] { conn->Start(); });
}

namespace {

metrics::Counter& RefusedConnections() {
  static metrics::Counter& refused = metrics::Metrics::Default().GetCounter(
      "rampart_smtp_refused_connections_total", "SMTP connections closed at accept: peer not in smtp_allow.");
  return refused;
}

}  // namespace

void SmtpServer::set_allow(net::PeerAllow allow) {
  allow_ = std::move(allow);
  if (!allow_.empty()) RefusedConnections();  // shown at 0 from the first scrape
}

void SmtpServer::Refuse(tcp::socket socket, const std::string& remote) {
  RefusedConnections().Inc();
  LOG_INFO("refused connection from {}: address not allowed", remote);
  // A fresh socket's send buffer takes these few bytes at once: the write does not block.
  const std::string reply = std::string(kReplyAccessDenied) + "\r\n";
  error_code ignored;
  asio::write(socket, asio::buffer(reply), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void SmtpServer::Register(const std::shared_ptr<Connection>& conn) {
  bool closed;
  {
    base::MutexLock lock(mu_);
    closed = closed_;
    if (!closed) connections_.emplace(conn.get(), conn);
  }
  if (closed) asio::post(conn->executor(), [conn] { conn->Close(); });
}

void SmtpServer::Unregister(Connection* conn) {
  base::MutexLock lock(mu_);
  connections_.erase(conn);
}

void SmtpServer::Finish(Status status) {
  base::MutexLock lock(mu_);
  if (done_) return;
  done_ = true;
  serve_status_ = std::move(status);
  done_cv_.SignalAll();
}

void SmtpServer::Close() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [ptr, weak] : connections_) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  asio::post(acceptor_.get_executor(), [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
  for (auto& conn : open) asio::post(conn->executor(), [conn] { conn->Close(); });
  Finish(Status::Ok());
}

size_t SmtpServer::connection_count() const {
  base::MutexLock lock(mu_);
  return connections_.size();
}

}  // namespace rampart::smtp
