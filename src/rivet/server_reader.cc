// Connection readers of the server. An accepted Socket is read on the event
// loop: its read-ready callbacks run on the io threads, decode every whole
// frame in the socket's read buffer, serve non-blocking requests right there
// and write their replies together in one write before waiting again. Any
// other Transporter gets a thread of its own with the same loop over blocking
// reads.
#include <sched.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <vector>
#include <atomic>
#include <thread>
#include <utility>

#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/server_conn.h"
#include "rivet/server_errors.h"
#include "rivet/server_impl.h"
#include "rivet/server_work_pool.h"
#include "rivet/settings.h"
#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {
namespace {

namespace asio = boost::asio;

// The event loops: one io_context per CPU this process may use (at least
// two), each run by one thread of its own, so that a loop's handlers never
// contend with another thread for its queue. Made on first use and kept until
// the process ends; connections are spread over them in turn.
class Loops {
 public:
  static Loops& Get() {
    static Loops* loops = new Loops();  // Leaked: readers may run until exit.
    return *loops;
  }
  asio::io_context& Next() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

 private:
  Loops() {
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
    for (int i = 0; i < std::max(cpus, 2); ++i) {
      loops_.push_back(std::make_unique<asio::io_context>(1));
      asio::io_context* io = loops_.back().get();
      guards_.emplace_back(io->get_executor());
      std::thread([io] { RunLoop(*io); }).detach();
    }
  }
  static void RunLoop(asio::io_context& io) {
    while (true) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        GetLogger()->Errorf("rivet.server: event loop: {}", e.what());
      } catch (...) {
        GetLogger()->Errorf("rivet.server: event loop: unknown exception");
      }
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::atomic<size_t> next_{0};
};

// The accepted connection re-bound to one of the event loops; null (and the
// connection untouched) when its descriptor cannot be moved.
std::unique_ptr<Socket> MoveToLoop(Socket& accepted, asio::io_context& io) {
  boost::system::error_code ec;
  asio::ip::tcp::socket& from = accepted.AsioSocket();
  asio::ip::tcp::endpoint local = from.local_endpoint(ec);
  if (ec) return nullptr;
  asio::ip::tcp::socket::native_handle_type fd = from.release(ec);
  if (ec) return nullptr;
  asio::ip::tcp::socket to(io);
  to.assign(local.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Socket>(std::move(to));
}

// The next request from `conn` for the blocking reader, decoded
// incrementally from its read buffer.
Result<MessagePtr> NextFrame(ServerConn& conn, FrameDecoder& decoder) {
  while (true) {
    std::string_view in = conn.Buffered();
    if (!in.empty()) {
      const size_t before = in.size();
      Result<MessagePtr> m = decoder.Feed(in);
      conn.Consume(before - in.size());
      if (!m.has_value() || *m) return m;
    }
    Status filled = conn.Fill();
    if (!filled.ok()) return decoder.Fail(filled);
  }
}

}  // namespace

// The event-loop reader of one Socket. Kept alive by its pending callback.
class AsyncReader : public std::enable_shared_from_this<AsyncReader> {
 public:
  AsyncReader(std::shared_ptr<ServerImpl> server, std::shared_ptr<ServerConn> conn, Socket& sock)
      : server_(std::move(server)), conn_(std::move(conn)), sock_(sock), decoder_(server_->codec_, server_->max_frame_) {}
  ~AsyncReader() { server_->readers_ended_.fetch_add(1, std::memory_order_acq_rel); }

  void Arm() {
    sock_.AsyncFill([self = shared_from_this()](Status st) { self->OnFill(std::move(st)); });
  }

 private:
  void OnFill(Status st) {
    conn_->BeginTurn();
    bool more = false;
    if (st.ok()) {
      more = Drain();
    } else {
      server_->ReportReadEnd(decoder_.Fail(st), *conn_);
    }
    std::function<void()> resume;
    if (more) resume = [self = shared_from_this()] { self->Arm(); };
    bool flushed = conn_->FlushFromLoop(sock_.AsioSocket().native_handle(),
                                        resume ? resume : [] {});
    conn_->EndTurn();
    if (more && flushed) Arm();
  }

  // Serves every whole frame in the read buffer; false when reading ends.
  bool Drain() {
    while (true) {
      if (server_->state_.IsClosing()) return false;
      std::string_view in = sock_.Buffered();
      if (in.empty()) return true;
      const size_t before = in.size();
      Result<MessagePtr> m = decoder_.Feed(in);
      sock_.Consume(before - in.size());
      if (!m.has_value()) {
        server_->ReportReadEnd(m.error(), *conn_);
        return false;
      }
      if (*m) server_->Dispatch(std::move(*m), conn_);
    }
  }

  const std::shared_ptr<ServerImpl> server_;
  const std::shared_ptr<ServerConn> conn_;
  Socket& sock_;  // Owned by conn_.
  FrameDecoder decoder_;
};

std::shared_ptr<ServerConn> ServerImpl::MakeConn(std::unique_ptr<Transporter> tr) {
  // Requests served by the reader count as running until their replies have
  // been flushed, so that Close returns only after they were written.
  return std::make_shared<ServerConn>(std::move(tr), [self = shared_from_this()](size_t n) {
    self->running_.Done(static_cast<int64_t>(n));
  });
}

void ServerImpl::StartReader(std::unique_ptr<Transporter> tr) {
  readers_started_.fetch_add(1, std::memory_order_acq_rel);
  auto* accepted = dynamic_cast<Socket*>(tr.get());
  if (accepted != nullptr) {
    if (std::unique_ptr<Socket> moved = MoveToLoop(*accepted, Loops::Get().Next())) {
      Socket& sock = *moved;
      auto reader = std::make_shared<AsyncReader>(shared_from_this(), MakeConn(std::move(moved)), sock);
      reader->Arm();
      return;
    }
  }
  std::thread([self = shared_from_this(), tr = std::move(tr)]() mutable {
    std::shared_ptr<ServerConn> conn = self->MakeConn(std::move(tr));
    conn->BeginTurn();
    self->ServeTransport(std::move(conn));
    self->readers_ended_.fetch_add(1, std::memory_order_acq_rel);
  }).detach();
}

void ServerImpl::ServeTransport(std::shared_ptr<ServerConn> conn) {
  FrameDecoder decoder(codec_, max_frame_);
  while (!state_.IsClosing()) {
    Result<MessagePtr> request = NextFrame(*conn, decoder);
    if (!request.has_value()) {
      ReportReadEnd(request.error(), *conn);
      break;
    }
    Dispatch(std::move(*request), conn);
    conn->FlushIfLarge();
  }
  conn->Flush();
  conn->EndTurn();
}

void ServerImpl::ReportReadEnd(const Status& err, const ServerConn& conn) {
  if (IsEOF(err)) return;  // The peer closed between frames: a normal end.
  if (IsClosedConnection(err)) {
    GetLogger()->Errorf(RIVET_LOG_CONN_CLOSED, conn.RemoteAddr());
  } else {
    GetLogger()->Errorf(RIVET_LOG_READ_FAILED, err.message());
  }
}

void ServerImpl::Dispatch(MessagePtr req, const std::shared_ptr<ServerConn>& conn) {
  MessagePtr resp = CloneMessage(*req);
  resp->SetType(kMessageTypeResponse);
  running_.Add();
  if (MayBlock(*req)) {
    // std::function needs a copyable task: the messages travel in a shared record.
    auto task = std::make_shared<std::pair<MessagePtr, MessagePtr>>(std::move(req), std::move(resp));
    WorkPool::Default().Submit([self = shared_from_this(), conn, task] {
      self->req_handler_(RequestContext::ForPeer(conn->PeerAddr()), *task->first, *task->second, *conn);
      self->running_.Done();
      PutMessage(std::move(task->second));
      PutMessage(std::move(task->first));
    });
    return;
  }
  req_handler_(RequestContext::ForPeer(conn->PeerAddr()), *req, *resp, *conn);
  conn->HoldUntilFlushed();
  PutMessage(std::move(resp));
  // Back to the pool too (its storage is reused); the reply no longer needs
  // it: a clone keeps its own reference to the shared metadata.
  PutMessage(std::move(req));
}

}  // namespace rampart::rivet
