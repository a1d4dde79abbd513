#include "redis/client.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace rampart::redis {
namespace {

// Pipelined commands go out whenever this many bytes of them are encoded.
constexpr size_t kPipelineChunk = 64 * 1024;
// Between two lookups while the sentinels still name the master that failed.
constexpr std::chrono::milliseconds kFailoverPoll{100};
// How long a master left for its promoted replica is not gone back to, although the
// sentinels may still name it: they announce a switch within seconds.
constexpr std::chrono::seconds kLeftMasterGrace{10};
// Each sentinel gets this long to answer before the next one is asked.
constexpr std::chrono::milliseconds kSentinelTimeout{1000};

// A pool size of 0 means the client's default: 10 connections per hardware thread.
Options WithDefaultPoolSize(Options o) {
  if (o.pool_size == 0) o.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}

bool StartsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Whether an error says the server is not (or no longer) a usable master:
// the connection failed, or the server answered as a replica or while loading.
bool MasterFault(const Status& s) {
  if (s.code() == StatusCode::kUnavailable || s.code() == StatusCode::kDeadlineExceeded) return true;
  const std::string& m = s.message();
  return StartsWith(m, "READONLY") || StartsWith(m, "MASTERDOWN") || StartsWith(m, "LOADING");
}

}  // namespace

Status ParseAddr(std::string_view addr, Options& o) {
  ASSIGN_OR_RETURN(Endpoint e, ParseEndpoint(addr));
  o.host = e.host;
  o.port = e.port;
  return Status::Ok();
}

Client::Client(Options options) : options_(WithDefaultPoolSize(std::move(options))) {
  connect_.dial_timeout = options_.dial_timeout;
  connect_.io_timeout = options_.io_timeout;
  connect_.username = options_.username;
  connect_.password = options_.password;
  connect_.db = options_.db;
  connect_.tls_server_name = options_.tls.server_name;
  if (options_.tls.enabled) {
    Result<std::unique_ptr<TlsContext>> tls = TlsContext::Create(options_.tls);
    if (tls.has_value()) {
      tls_ = std::move(tls).value();
      connect_.tls = tls_.get();
    } else {
      tls_error_ = tls.error();
    }
  }
  master_ = {options_.host, options_.port};
  has_master_ = options_.sentinels.empty();
}

Client::~Client() = default;

Result<std::unique_ptr<Connection>> Client::Dial(const Endpoint& at, int& replicas) const {
  replicas = options_.wait_replicas;
  if (!tls_error_.ok()) return Status(tls_error_.code(), "redis " + at.ToString() + ": " + tls_error_.message());
  ASSIGN_OR_RETURN(std::unique_ptr<Connection> c, Connection::Open(at, connect_));
  if (!options_.sentinels.empty()) {
    // The sentinels may name a master that has just been demoted: ROLE decides.
    Result<Reply> role = c->Call({"ROLE"});
    if (!role.has_value()) return role.error();
    const std::string said = role->elements.empty() ? "nothing" : role->elements.front().str;
    if (said != "master") {
      return Status::Unavailable("redis " + at.ToString() + ": not the master (ROLE says " + said + ")");
    }
    // A master just promoted has no replica yet, and is the master all the same.
    const int connected = role->elements.size() >= 3 ? static_cast<int>(role->elements[2].elements.size()) : 0;
    replicas = std::min(replicas, connected);
  }
  return c;
}

ConnectOptions Client::SentinelConnectOptions() const {
  ConnectOptions o = connect_;
  o.username = options_.sentinel_username;
  o.password = options_.sentinel_password;
  o.db = 0;
  o.dial_timeout = std::min(o.dial_timeout, kSentinelTimeout);
  o.io_timeout = std::min(o.io_timeout, kSentinelTimeout);
  return o;
}

Result<Endpoint> Client::AskSentinels() const {
  const ConnectOptions o = SentinelConnectOptions();
  std::string errors;
  for (const Endpoint& s : options_.sentinels) {
    Result<Reply> got = Status::Unavailable("");
    if (!tls_error_.ok()) {
      got = Status(tls_error_.code(), "redis sentinel " + s.ToString() + ": " + tls_error_.message());
    } else if (Result<std::unique_ptr<Connection>> c = Connection::Open(s, o); !c.has_value()) {
      got = c.error();
    } else {
      got = (*c)->Call({"SENTINEL", "get-master-addr-by-name", options_.master_name});
      if (got.has_value() && (got->elements.size() != 2)) {
        got = Status::NotFound("redis sentinel " + s.ToString() + ": knows no master named " + options_.master_name);
      } else if (!got.has_value() && got.error().code() == StatusCode::kInternal) {
        got = Status::Unavailable("redis sentinel " + s.ToString() + ": " + got.error().message());
      }
    }
    if (got.has_value()) {
      Result<Endpoint> e = ParseEndpoint(got->elements[0].str + ":" + got->elements[1].str);
      if (e.has_value()) return e;
      got = e.error();
    }
    if (!errors.empty()) errors += "; ";
    errors += got.error().message();
  }
  return Status::Unavailable("no sentinel named the master " + options_.master_name + ": " + errors);
}

std::optional<Endpoint> Client::MasterReplaced(const Endpoint& master) const {
  if (options_.sentinels.empty() || !tls_error_.ok()) return std::nullopt;
  ConnectOptions o = SentinelConnectOptions();
  for (const Endpoint& s : options_.sentinels) {
    Result<std::unique_ptr<Connection>> c = Connection::Open(s, o);
    if (!c.has_value()) continue;
    Result<Reply> named = (*c)->Call({"SENTINEL", "get-master-addr-by-name", options_.master_name});
    if (!named.has_value()) continue;
    if (named->elements.size() == 2) {
      Result<Endpoint> e = ParseEndpoint(named->elements[0].str + ":" + named->elements[1].str);
      if (e.has_value() && !(*e == master)) return *e;
    }
    Result<Reply> replicas = (*c)->Call({"SENTINEL", "REPLICAS", options_.master_name});
    if (!replicas.has_value()) continue;
    // Each replica as field/value pairs; "ip" and "port" name it.
    for (const Reply& r : replicas->elements) {
      std::string ip, port;
      for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        if (r.elements[i].str == "ip") ip = r.elements[i + 1].str;
        if (r.elements[i].str == "port") port = r.elements[i + 1].str;
      }
      Result<Endpoint> at = ParseEndpoint(ip + ":" + port);
      if (!at.has_value() || *at == master) continue;
      ConnectOptions ro = connect_;
      ro.dial_timeout = std::min(ro.dial_timeout, kSentinelTimeout);
      ro.io_timeout = std::min(ro.io_timeout, kSentinelTimeout);
      Result<std::unique_ptr<Connection>> rc = Connection::Open(*at, ro);
      if (!rc.has_value()) continue;
      Result<Reply> role = (*rc)->Call({"ROLE"});
      if (role.has_value() && !role->elements.empty() && role->elements.front().str == "master") return *at;
    }
    return std::nullopt;  // the first sentinel that answered decides
  }
  return std::nullopt;
}

Result<bool> Client::Rediscover(const Endpoint& failed) {
  if (options_.sentinels.empty()) return false;
  base::MutexLock discover(discover_mu_);
  {
    base::MutexLock lock(mu_);
    if (has_master_ && !(master_ == failed)) return true;  // moved on already by another caller
  }
  ASSIGN_OR_RETURN(Endpoint found, AskSentinels());
  {
    // The sentinels name the master just left for its promoted replica until
    // they have announced the switch: not back there meanwhile.
    base::MutexLock lock(mu_);
    if (found == left_ && std::chrono::steady_clock::now() - left_at_ < kLeftMasterGrace) return false;
  }
  return SwitchMaster(failed, found);
}

bool Client::SwitchMaster(const Endpoint& failed, const Endpoint& found) {
  Endpoint was;
  bool first = false;
  {
    base::MutexLock lock(mu_);
    if (has_master_ && (master_ == found || !(master_ == failed))) return false;
    first = !has_master_;
    was = master_;
    master_ = found;
    has_master_ = true;
    ++generation_;
    expected_replicas_ = -1;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }
  cv_.SignalAll();
  if (!first && options_.on_master_change) options_.on_master_change(found, was);
  return true;
}

Result<Client::Pooled> Client::Acquire(Endpoint& at) {
  bool known = false;
  {
    base::MutexLock lock(mu_);
    known = has_master_;
    at = master_;
  }
  if (!known) {
    Result<bool> found = Rediscover(at);
    if (!found.has_value()) return found.error();
  }
  Pooled idle;
  uint64_t generation = 0;
  {
    base::MutexLock lock(mu_);
    while (idle_.empty() && open_ >= options_.pool_size) cv_.Wait(mu_);
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
    generation = generation_;
    at = master_;
  }
  if (idle.conn && !idle.conn->PeerHungUp()) {
    idle.replicas = ExpectedReplicas(generation, -1);
    return idle;
  }
  // An idle connection that the server closed (it was restarted or killed):
  // a new one is dialled in its slot instead of failing this call.
  idle.conn.reset();
  int replicas = 0;
  Result<std::unique_ptr<Connection>> dialled = Dial(at, replicas);
  if (!dialled.has_value()) {
    Forget();
    return dialled.error();
  }
  return Pooled{std::move(dialled).value(), generation, ExpectedReplicas(generation, replicas)};
}

int Client::ExpectedReplicas(uint64_t generation, int seen) {
  base::MutexLock lock(mu_);
  if (generation != generation_) return 0;  // the connection is dropped when released
  expected_replicas_ = std::max(expected_replicas_, seen);
  return std::max(expected_replicas_, 0);
}

void Client::Release(Pooled conn) {
  {
    base::MutexLock lock(mu_);
    if (!conn.conn->broken() && conn.generation == generation_) {
      idle_.push_back(std::move(conn));
      cv_.Signal();
      return;
    }
  }
  conn.conn.reset();
  Forget();
}

void Client::Forget() {
  {
    base::MutexLock lock(mu_);
    --open_;
  }
  cv_.Signal();
}

std::string Client::master() const {
  base::MutexLock lock(mu_);
  return master_.ToString();
}

Status Client::Ping() {
  if (options_.sentinels.empty()) return Run({"PING"}, Writes::kNone).error();
  // A demoted master still answers PING on a connection made before: ask its role.
  ASSIGN_OR_RETURN(Reply role, Run({"ROLE"}, Writes::kNone));
  if (!role.elements.empty() && role.elements.front().str == "master") return Status::Ok();
  Endpoint was;
  {
    base::MutexLock lock(mu_);
    was = master_;
  }
  (void)Rediscover(was);
  return Run({"ROLE"}, Writes::kNone).error();
}

std::vector<Status> Client::HMSetPipelined(const std::string& key, const std::vector<HashFields>& batches) {
  std::vector<CommandView> commands;
  std::vector<size_t> batch_of;  // the batch each command came from; empty ones send nothing
  for (size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].empty()) continue;
    CommandView& command = commands.emplace_back();
    command.reserve(2 + 2 * batches[i].size());
    command.push_back("HMSET");
    command.push_back(key);
    for (const auto& [field, value] : batches[i]) {
      command.push_back(field);
      command.push_back(value);
    }
    batch_of.push_back(i);
  }
  std::vector<Status> out(batches.size());
  if (commands.empty()) return out;
  std::vector<Result<Reply>> replies = PipelineViews(commands, Writes::kRepeatable);
  for (size_t k = 0; k < replies.size(); ++k) {
    if (!replies[k].has_value()) out[batch_of[k]] = replies[k].error();
  }
  return out;
}

Result<Reply> Client::Run(const Command& command, Writes writes) {
  std::vector<Result<Reply>> out = Pipeline({command}, writes);
  return std::move(out.front());
}

std::vector<Result<Reply>> Client::Pipeline(const std::vector<Command>& commands, Writes writes) {
  std::vector<CommandView> views;
  views.reserve(commands.size());
  for (const Command& c : commands) views.emplace_back(c.begin(), c.end());
  return PipelineViews(views, writes);
}

std::vector<Result<Reply>> Client::PipelineViews(const std::vector<CommandView>& commands, Writes writes) {
  const bool resending = writes != Writes::kOnce && !options_.sentinels.empty();
  const bool wait = writes != Writes::kNone && options_.wait_replicas > 0;
  const auto deadline = std::chrono::steady_clock::now() + options_.failover_wait;
  for (bool first = true;; first = false) {
    Endpoint at;
    bool fault = false;
    bool sent = false;
    Status shortfall;
    int acked = 0;
    std::vector<Result<Reply>> out = RunOnce(commands, wait, at, fault, sent, shortfall, acked);
    if (!shortfall.ok()) {
      // The master took the writes but its replica does not have them. That
      // replica dead or behind is no loss; promoted, it is the new master and
      // the writes are lost with the old one.
      std::optional<Endpoint> replaced = MasterReplaced(at);
      if (!replaced) {
        // Later writes wait only for the replicas that answered, until a new
        // connection finds more.
        base::MutexLock lock(mu_);
        if (at == master_) expected_replicas_ = acked;
        return out;
      }
      for (Result<Reply>& r : out) r = shortfall;
      // The promoted replica is the master the sentinels are about to name: go
      // there now rather than a second later.
      if (resending) {
        base::MutexLock discover(discover_mu_);
        if (SwitchMaster(at, *replaced)) {
          base::MutexLock lock(mu_);
          left_ = at;
          left_at_ = std::chrono::steady_clock::now();
        }
      }
      fault = true;
    }
    if (!fault) return out;
    Result<bool> looked = Rediscover(at);
    const bool moved = looked.has_value() && *looked;
    // Nothing reached the old master (it could not be dialled, or was no master): any
    // command may go to the new one.
    if (!sent && moved && first) continue;
    if (!resending || std::chrono::steady_clock::now() >= deadline) return out;
    // The sentinels still name the failed master: its failover has not been
    // decided yet, so look again shortly.
    if (!moved) std::this_thread::sleep_for(kFailoverPoll);
  }
}

std::vector<Result<Reply>> Client::RunOnce(const std::vector<CommandView>& commands, bool wait, Endpoint& at,
                                           bool& fault, bool& sent, Status& shortfall, int& acked_count) {
  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  Result<Pooled> acquired = Acquire(at);
  if (!acquired.has_value()) {
    fault = MasterFault(acquired.error());
    for (size_t i = 0; i < commands.size(); ++i) out.emplace_back(acquired.error());
    return out;
  }
  sent = true;
  Pooled pooled = std::move(acquired).value();
  Connection& c = *pooled.conn;
  Status write;
  for (const CommandView& command : commands) {
    if (command.empty()) continue;  // answered below without a round trip
    c.Append(command);
    if (c.buffered() >= kPipelineChunk && write.ok()) write = c.Flush();
  }
  wait = wait && pooled.replicas > 0;
  const std::string replicas = std::to_string(pooled.replicas);
  const std::string wait_ms = std::to_string(options_.wait_timeout.count());
  if (wait) c.Append({"WAIT", replicas, wait_ms});
  if (write.ok()) write = c.Flush();
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].empty()) {
      out.emplace_back(Status::Internal("redis: cannot encode an empty command"));
      continue;
    }
    out.push_back(write.ok() ? c.Read() : Result<Reply>(write));
    if (!out.back().has_value() && MasterFault(out.back().error())) fault = true;
  }
  // WAIT's reply is read whenever the connection still works, so that it is
  // never left for the connection's next user.
  if (wait && !c.broken()) {
    Result<Reply> acked = c.Read();
    if (!acked.has_value()) {
      // Not known to be kept (a WAIT the ACL refuses says so too).
      for (Result<Reply>& r : out) r = acked.error();
      fault = fault || MasterFault(acked.error());
    } else if (!fault && acked->integer < pooled.replicas) {
      acked_count = static_cast<int>(acked->integer);
      shortfall = Status::Unavailable("redis " + at.ToString() + ": writes reached " + std::to_string(acked->integer) +
                                      " of " + replicas + " replicas within " + Seconds(options_.wait_timeout) + " s");
    }
  }
  Release(std::move(pooled));
  return out;
}

Result<long long> Client::HDel(const std::string& key, const std::vector<std::string>& fields) {
  Command c{"HDEL", key};
  c.insert(c.end(), fields.begin(), fields.end());
  ASSIGN_OR_RETURN(Reply r, Run(c));
  return r.integer;
}

}  // namespace rampart::redis
