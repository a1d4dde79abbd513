// redis::Client: a small pool of connections to one Redis master, safe for
// use from any thread. A connection that failed is dropped and a new one is
// dialled on the next use, so the client recovers by itself when the server
// comes back. With sentinels the master is the one they name: it is looked up
// at the first use and again after any connection fault or -READONLY reply,
// and when it has moved every pooled connection to the old one is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "redis/connection.h"
#include "redis/reply.h"
#include "redis/tls.h"

namespace rampart::redis {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;  // empty: AUTH with the password alone (the default user)
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  int pool_size = 0;  // 0: 10 per hardware thread
  // The TCP (and TLS) handshake with the server.
  std::chrono::milliseconds dial_timeout{5000};
  // Each read and write on a connection: a server that accepts and then
  // answers nothing fails the command after this long. Redis answers a
  // pipelined batch within milliseconds.
  std::chrono::milliseconds io_timeout{3000};
  TlsOptions tls;

  // Non-empty: the master is the one these sentinels name for master_name
  // (host and port above are then unused).
  std::vector<Endpoint> sentinels;
  std::string master_name;
  std::string sentinel_username;  // AUTH towards the sentinels
  std::string sentinel_password;
  // With sentinels, writes (Writes::kOnce, kRepeatable) wait (WAIT) for this
  // many replicas, at most as many as the master had when dialled. Writes a
  // replica does not have count as failed when that replica has been
  // promoted, so that a write the old master took just before a failover is
  // not lost unseen. 0: the master's answer is enough.
  int wait_replicas = 0;
  std::chrono::milliseconds wait_timeout{250};  // replication on a LAN takes milliseconds
  // How long a resent call keeps trying while the master changes.
  std::chrono::milliseconds failover_wait{15000};
  // Called (outside the client's locks) each time the master moves.
  std::function<void(const Endpoint& now, const Endpoint& was)> on_master_change;
};

// "host:port" (an IPv6 host in brackets) into `o`; an empty host keeps 127.0.0.1.
Status ParseAddr(std::string_view addr, Options& o);

// What a call's commands write, which decides what happens when the master
// fails under it. A failed call always has the master looked up again for the
// next one; a call that never reached the old master goes to the new one.
//   kNone: they only read (no WAIT), so they may run twice.
//   kOnce: they write (WAIT when wait_replicas asks for it), and may not run
//          twice: the call gives its errors.
//   kRepeatable: they write and may run twice (HMSET of fixed values).
// Commands that may run twice are, with sentinels, sent again whole on the new
// master until they succeed or failover_wait has passed.
enum class Writes { kNone, kOnce, kRepeatable };

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ping();

  // One HMSET per entry of `batches`, all pipelined on one connection; the
  // result has one Status per batch, in order. An empty batch sends nothing.
  // Sent again across a failover (Writes::kRepeatable).
  std::vector<Status> HMSetPipelined(const std::string& key, const std::vector<HashFields>& batches);

  // One command and its reply.
  Result<Reply> Run(const Command& command, Writes writes = Writes::kOnce);

  // The commands pipelined on one connection, in order; one result per command.
  std::vector<Result<Reply>> Pipeline(const std::vector<Command>& commands, Writes writes = Writes::kOnce);
  std::vector<Result<Reply>> PipelineViews(const std::vector<CommandView>& commands,
                                           Writes writes = Writes::kOnce);

  // Removes fields from a hash; gives the number removed.
  Result<long long> HDel(const std::string& key, const std::vector<std::string>& fields);

  // The master last used or found ("host:port").
  std::string master() const;

  const Options& options() const { return options_; }

 private:
  struct Pooled {
    std::unique_ptr<Connection> conn;
    uint64_t generation = 0;  // of the master it was dialled to
    int replicas = 0;         // how many replicas a write on it must reach (WAIT)
  };

  // A connection to the current master; `at` is set to that master even on failure.
  Result<Pooled> Acquire(Endpoint& at);
  void Release(Pooled conn);  // a broken one, or one to an old master, is dropped
  void Forget();              // a connection slot was lost
  // Connects to `at`; `replicas` is set to the number of replicas a write on it must reach.
  Result<std::unique_ptr<Connection>> Dial(const Endpoint& at, int& replicas) const;
  // One pass of a pipeline; `fault` tells whether the master failed under it,
  // `sent` whether anything may have reached the server, `shortfall` (when
  // not OK) that the writes reached only `acked` of the replicas they must.
  std::vector<Result<Reply>> RunOnce(const std::vector<CommandView>& commands, bool wait, Endpoint& at,
                                     bool& fault, bool& sent, Status& shortfall, int& acked);
  // The replicas a write to the master of `generation` must reach, after a
  // connection to it saw `seen` of them (-1: not counted).
  int ExpectedReplicas(uint64_t generation, int seen);
  // The master replacing `master`, if it is being replaced: the one the
  // sentinels name, or a replica they list for it that says it is the master.
  std::optional<Endpoint> MasterReplaced(const Endpoint& master) const;
  // Makes `found` the master unless it is already or the master is no longer
  // `failed`; drops the pool. Gives whether it switched.
  bool SwitchMaster(const Endpoint& failed, const Endpoint& found) EXCLUSIVE_LOCKS_REQUIRED(discover_mu_);
  ConnectOptions SentinelConnectOptions() const;
  // Asks the sentinels for the master after a fault of `failed`; switches to
  // their answer. Gives whether the master moved; Unavailable when no
  // sentinel answered.
  Result<bool> Rediscover(const Endpoint& failed);
  Result<Endpoint> AskSentinels() const;

  const Options options_;
  ConnectOptions connect_;            // constant after construction
  std::unique_ptr<TlsContext> tls_;   // constant after construction; null without TLS
  Status tls_error_;                  // why tls_ could not be made

  base::Mutex discover_mu_ ACQUIRED_BEFORE(mu_);  // one lookup at a time
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Pooled> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;              // connections handed out or idle
  Endpoint master_ GUARDED_BY(mu_);
  bool has_master_ GUARDED_BY(mu_) = false;   // false until the sentinels first answered
  uint64_t generation_ GUARDED_BY(mu_) = 0;   // bumped at each change of master
  // The most replicas a connection to this master saw (at most wait_replicas),
  // lowered when a write reached fewer and the master was not being replaced;
  // -1 until counted. It is not lowered by a new connection, which after a
  // failover may see the old master without its replica.
  int expected_replicas_ GUARDED_BY(mu_) = -1;
  Endpoint left_ GUARDED_BY(mu_) = {"", 0};  // the master last left for its promoted replica
  std::chrono::steady_clock::time_point left_at_ GUARDED_BY(mu_) = {};
};

}  // namespace rampart::redis
