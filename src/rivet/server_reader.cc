// Connection readers of the server. An accepted Socket is read on the
// server's event loops (server_loops.h): its read-ready callbacks run on the
// loop threads, decode every whole frame in the socket's read buffer, serve
// non-blocking requests right there and write their replies together in one
// write before waiting again. Any other Transporter gets a thread of its own
// ("rivet-reader") with the same loop over blocking reads. Close ends them all
// (EndReaders).
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
  ~AsyncReader() { server_->ReaderEnded(); }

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
  std::vector<std::thread> ended;
  std::shared_ptr<ServerConn> conn;
  std::shared_ptr<AsyncReader> reader;
  {
    base::MutexLock lock(readers_mu_);
    if (readers_closed_) {  // Accepted while Close ends the readers.
      (void)tr->Close();
      return;
    }
    readers_started_.fetch_add(1, std::memory_order_acq_rel);
    ended.swap(ended_reader_threads_);
    std::erase_if(conns_, [](const std::weak_ptr<ServerConn>& c) { return c.expired(); });
    auto* accepted = dynamic_cast<Socket*>(tr.get());
    if (accepted != nullptr) {
      if (!loops_) loops_ = std::make_unique<EventLoops>();
      if (std::unique_ptr<Socket> moved = MoveToLoop(*accepted, loops_->Next())) {
        Socket& sock = *moved;
        conn = MakeConn(std::move(moved));
        conns_.push_back(conn);
        reader = std::make_shared<AsyncReader>(shared_from_this(), conn, sock);
      }
    }
    if (!reader) {
      conn = MakeConn(std::move(tr));
      conns_.push_back(conn);
      // Made under the lock, so that the thread finds itself in reader_threads_ when it ends.
      std::thread thread([self = shared_from_this(), conn] {
        pthread_setname_np(pthread_self(), "rivet-reader");
        conn->BeginTurn();
        self->ServeTransport(conn);
        self->ReaderEnded();
      });
      const std::thread::id id = thread.get_id();
      reader_threads_.emplace(id, std::move(thread));
    }
  }
  if (reader) reader->Arm();
  for (std::thread& t : ended) t.join();
}

void ServerImpl::ReaderEnded() {
  base::MutexLock lock(readers_mu_);
  readers_ended_.fetch_add(1, std::memory_order_acq_rel);
  auto it = reader_threads_.find(std::this_thread::get_id());
  if (it != reader_threads_.end()) {
    ended_reader_threads_.push_back(std::move(it->second));
    reader_threads_.erase(it);
  }
  readers_cv_.SignalAll();
}

bool ServerImpl::WaitReadersEnded(std::optional<base::CondVar::Clock::time_point> deadline) {
  base::MutexLock lock(readers_mu_);
  auto all_ended = [this] {
    return readers_ended_.load(std::memory_order_acquire) == readers_started_.load(std::memory_order_acquire);
  };
  while (!all_ended()) {
    if (!deadline) {
      readers_cv_.Wait(readers_mu_);
    } else if (!readers_cv_.WaitUntil(readers_mu_, *deadline)) {
      break;
    }
  }
  return all_ended();
}

void ServerImpl::JoinEndedReaderThreads() {
  std::vector<std::thread> ended;
  {
    base::MutexLock lock(readers_mu_);
    ended.swap(ended_reader_threads_);
  }
  for (std::thread& t : ended) t.join();
}

std::vector<std::shared_ptr<ServerConn>> ServerImpl::LiveConns() {
  std::vector<std::shared_ptr<ServerConn>> conns;
  base::MutexLock lock(readers_mu_);
  for (const std::weak_ptr<ServerConn>& c : conns_) {
    if (std::shared_ptr<ServerConn> live = c.lock()) conns.push_back(std::move(live));
  }
  return conns;
}

void ServerImpl::CloseStuckWriters() {
  for (const std::shared_ptr<ServerConn>& c : LiveConns()) {
    if (c->WritingFor(kCloseGrace)) {
      c->EndForServerClose();  // Marked first: the failing write logs nothing.
      (void)c->Close();
    }
  }
}

void ServerImpl::EndReaders() {
  {
    base::MutexLock lock(readers_mu_);
    readers_closed_ = true;  // conns_ does not grow any more.
  }
  std::vector<std::shared_ptr<ServerConn>> conns = LiveConns();
  for (const std::shared_ptr<ServerConn>& c : conns) c->EndForServerClose();
  if (!WaitReadersEnded(base::CondVar::Clock::now() + kCloseGrace)) {
    // Writes that a peer does not take fail once the connection is closed.
    for (const std::shared_ptr<ServerConn>& c : conns) (void)c->Close();
    // The transport's Close makes every waiting read and write fail at once.
    WaitReadersEnded(std::nullopt);
  }
  conns.clear();  // Mostly the last references: the peers see their connections end.
  {
    base::MutexLock lock(readers_mu_);
    conns_.clear();
  }
  JoinEndedReaderThreads();
  EventLoops* loops = nullptr;
  {
    base::MutexLock lock(readers_mu_);
    loops = loops_.get();  // No reader starts any more: loops_ stays as it is.
  }
  if (loops != nullptr) loops->Stop();
}

ServerImpl::~ServerImpl() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(readers_mu_);
    for (auto& [id, t] : reader_threads_) threads.push_back(std::move(t));
    reader_threads_.clear();
    for (std::thread& t : ended_reader_threads_) threads.push_back(std::move(t));
    ended_reader_threads_.clear();
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  std::unique_ptr<EventLoops> loops;
  {
    base::MutexLock lock(readers_mu_);
    loops = std::move(loops_);
  }
  loops.reset();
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
  if (conn.EndedByServer()) return;  // Close ended it.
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
