// Internal: the record behind Server, shared by the lifecycle code
// (server.cc) and request dispatch (dispatch.cc). Not part of the API.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "rivet/codec.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/registry.h"
#include "rivet/server.h"
#include "rivet/server_state.h"
#include "rivet/transporter.h"

namespace rampart::rivet {

class ServerConn;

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

  void AddFilter(std::shared_ptr<ServerFilter> filter) override;
  Status Close() override;
  Status Register(Receiver receiver, const std::map<std::string, std::string>& meta_data) override;
  Status Serve(const std::string& network, const std::string& addr) override;
  std::string ListenAddr() const override { return tr_->Addr(); }

  // What of the server may still run, and log, after Close: the connection
  // readers started and ended since it was made, and the requests being
  // served. A reader outlives Close until its peer closes or sends its next
  // request.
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
  std::atomic<int64_t> readers_started_{0};
  std::atomic<int64_t> readers_ended_{0};
};

}  // namespace rampart::rivet
