// Internal: the record behind Server, shared by the lifecycle code
// (server.cc) and request dispatch (dispatch.cc). Not part of the API.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "rivet/codec.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/registry.h"
#include "rivet/server.h"
#include "rivet/server_loops.h"
#include "rivet/server_state.h"
#include "rivet/transporter.h"

namespace rampart::rivet {

class ServerConn;

// How long Close waits for a peer to take a reply, and for a reader to end
// once its input has ended, before it closes the connection.
inline constexpr std::chrono::seconds kCloseGrace{2};

// One entry of the service table.
struct Service {
  std::string name;
  std::unordered_map<std::string, MethodDescriptor> methods;
};

// Counts running request tasks; Wait returns once the count is zero. Add and
// Done are one atomic operation each (they run for every request on many
// threads); only the step to zero takes the lock, to wake a waiting Close.
class RunningCount {
 public:
  void Add() { n_.fetch_add(1, std::memory_order_relaxed); }
  void Done(int64_t k = 1) {
    if (n_.fetch_sub(k, std::memory_order_acq_rel) == k) {
      base::MutexLock lock(mu_);
      cv_.SignalAll();
    }
  }
  int64_t Count() const { return n_.load(std::memory_order_acquire); }
  void Wait() {
    base::MutexLock lock(mu_);
    while (n_.load(std::memory_order_acquire) != 0) cv_.Wait(mu_);
  }
  // As Wait, but false once `deadline` has passed with tasks still running.
  bool WaitUntil(base::CondVar::Clock::time_point deadline) {
    base::MutexLock lock(mu_);
    while (n_.load(std::memory_order_acquire) != 0) {
      if (!cv_.WaitUntil(mu_, deadline)) return n_.load(std::memory_order_acquire) == 0;
    }
    return true;
  }

 private:
  std::atomic<int64_t> n_{0};
  base::Mutex mu_;
  base::CondVar cv_;
};

using ServiceTable = std::map<std::string, std::shared_ptr<const Service>>;

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::string name, std::optional<ServerOption> option, const Codec& codec,
             std::unique_ptr<ServerTransporter> tr);
  // Every reader has ended by now: each holds a reference to the server until
  // it does. Joins the reader threads and the event loops that Close did not;
  // the one among them that dropped the last reference is at its end and is
  // detached instead.
  ~ServerImpl() override;

  void AddFilter(std::shared_ptr<ServerFilter> filter) override;
  Status Close() override;
  Status Register(Receiver receiver, const std::map<std::string, std::string>& meta_data) override;
  Status Serve(const std::string& network, const std::string& addr) override;
  std::string ListenAddr() const override { return tr_->Addr(); }

  // The connection readers started and ended since the server was made, and
  // the requests being served. Once Close has returned, every reader has
  // ended and nothing is served.
  struct Activity {
    int64_t readers_started = 0;
    int64_t readers_ended = 0;
    int64_t requests = 0;
  };
  Activity CurrentActivity() const {
    Activity a;
    a.readers_ended = readers_ended_.load(std::memory_order_acquire);
    a.requests = running_.Count();
    a.readers_started = readers_started_.load(std::memory_order_acquire);
    return a;
  }

  // The plain request handler (dispatch.cc).
  void RequestHandle(const RequestContext& ctx, Message& request, Message& response,
                     Transporter& tr);
  void WriteMessage(Transporter& tr, const Message& msg);
  void WriteErrorResponse(Transporter& tr, Message& response, std::string_view text);

 private:
  Status DoServe(const std::string& network, const std::string& addr);
  Status DoClose();
  // The connections still open.
  std::vector<std::shared_ptr<ServerConn>> LiveConns() LOCKS_EXCLUDED(readers_mu_);
  // Closes the connections with a write under way for kCloseGrace or more
  // (to a peer that does not take it), so that the write fails.
  void CloseStuckWriters() LOCKS_EXCLUDED(readers_mu_);
  // Close's last step: ends every connection (ServerConn::EndForServerClose),
  // waits up to kCloseGrace for the readers to end, closes the connections
  // of those still writing to a peer that does not read, waits for them, and
  // joins the reader threads and the event loops.
  void EndReaders() LOCKS_EXCLUDED(readers_mu_);
  // Called by each reader as it ends (the event-loop reader from its
  // destructor, a reader thread as its last step).
  void ReaderEnded() LOCKS_EXCLUDED(readers_mu_);
  // Joins the reader threads that have ended. Not from a reader thread.
  void JoinEndedReaderThreads() LOCKS_EXCLUDED(readers_mu_);
  // Waits until every reader started has ended, or until `deadline` (none:
  // however long that takes); true when they have.
  bool WaitReadersEnded(std::optional<base::CondVar::Clock::time_point> deadline)
      LOCKS_EXCLUDED(readers_mu_);
  // Starts reading an accepted connection (server_reader.cc): on the event
  // loop when it is a Socket, else on a thread of its own.
  void StartReader(std::unique_ptr<Transporter> tr);
  // The blocking reader of one connection, on its own thread.
  void ServeTransport(std::shared_ptr<ServerConn> conn);
  // Handles one request: on the calling (reader) thread, or on the
  // blocking-work pool when its method may block.
  void Dispatch(MessagePtr request, const std::shared_ptr<ServerConn>& conn);
  // Logs why a connection's reader ended (nothing for a clean end).
  void ReportReadEnd(const Status& err, const ServerConn& conn);
  std::shared_ptr<ServerConn> MakeConn(std::unique_ptr<Transporter> tr);
  friend class AsyncReader;
  // Whether the request's method must run on the blocking-work pool.
  bool MayBlock(const Message& request) const;
  const Service* FindService(const std::string& name) const;
  // Publishes `table` as the service table.
  void PublishServices(ServiceTable table) EXCLUSIVE_LOCKS_REQUIRED(services_mu_);
  ServerFilters Filters() const;

  ServiceInfo info_;  // addr_ set by Serve before any reader exists.
  const std::optional<ServerOption> option_;
  const uint64_t max_frame_;  // from option_, or the default
  const Codec& codec_;
  const std::unique_ptr<ServerTransporter> tr_;

  // The service table, read by every request without a lock: writers
  // (Register, close) publish a new immutable table; every version stays
  // alive as long as the server, so a reader's pointer never dangles.
  std::atomic<const ServiceTable*> services_{nullptr};
  base::Mutex services_mu_;  // Serialises writers.
  std::vector<std::unique_ptr<const ServiceTable>> service_tables_ GUARDED_BY(services_mu_);

  // Set by Serve before the first connection is accepted; read without a lock.
  RequestHandlerFunc req_handler_;
  mutable base::Mutex filters_mu_;
  ServerFilters filters_ GUARDED_BY(filters_mu_);
  ServerState state_;
  RunningCount running_;
  // Written under readers_mu_, read without it by CurrentActivity.
  std::atomic<int64_t> readers_started_{0};
  std::atomic<int64_t> readers_ended_{0};

  // The connections and the threads that read them. Close ends them all, and
  // then no reader starts any more (readers_closed_).
  base::Mutex readers_mu_;
  base::CondVar readers_cv_;  // A reader ended.
  bool readers_closed_ GUARDED_BY(readers_mu_) = false;
  std::vector<std::weak_ptr<ServerConn>> conns_ GUARDED_BY(readers_mu_);
  std::map<std::thread::id, std::thread> reader_threads_ GUARDED_BY(readers_mu_);  // running
  std::vector<std::thread> ended_reader_threads_ GUARDED_BY(readers_mu_);  // to be joined
  // Made with the first socket connection; stopped by Close, destroyed with
  // the server (after every connection, whose socket is bound to it).
  std::unique_ptr<EventLoops> loops_ GUARDED_BY(readers_mu_);
};

}  // namespace rampart::rivet
