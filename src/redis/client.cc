#include "redis/client.h"

#include <algorithm>
#include <thread>

namespace rampart::redis {
namespace {

// Pipelined commands go out whenever this many bytes of them are encoded.
constexpr size_t kPipelineChunk = 64 * 1024;
// Between two lookups while the sentinels still name the master that failed.
constexpr std::chrono::milliseconds kFailoverPoll{100};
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

Result<std::unique_ptr<Connection>> Client::Dial(const Endpoint& at) const {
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
  }
  return c;
}

Result<Endpoint> Client::AskSentinels() const {
  ConnectOptions o = connect_;
  o.username = options_.sentinel_username;
  o.password = options_.sentinel_password;
  o.db = 0;
  o.dial_timeout = std::min(o.dial_timeout, kSentinelTimeout);
  o.io_timeout = std::min(o.io_timeout, kSentinelTimeout);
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

Result<bool> Client::Rediscover(const Endpoint& failed) {
  if (options_.sentinels.empty()) return false;
  std::lock_guard discover(discover_mu_);
  {
    std::lock_guard lock(mu_);
    if (has_master_ && !(master_ == failed)) return true;  // moved on already by another caller
  }
  ASSIGN_OR_RETURN(Endpoint found, AskSentinels());
  Endpoint was;
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (has_master_ && master_ == found) return false;
    first = !has_master_;
    was = master_;
    master_ = found;
    has_master_ = true;
    ++generation_;
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }
  cv_.notify_all();
  if (!first && options_.on_master_change) options_.on_master_change(found, was);
  return true;
}

Result<Client::Pooled> Client::Acquire(Endpoint& at) {
  bool known = false;
  {
    std::lock_guard lock(mu_);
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
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !idle_.empty() || open_ < options_.pool_size; });
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
    generation = generation_;
    at = master_;
  }
  if (idle.conn && !idle.conn->PeerHungUp()) return idle;
  // An idle connection that the server closed (it was restarted or killed):
  // a new one is dialled in its slot instead of failing this call.
  idle.conn.reset();
  Result<std::unique_ptr<Connection>> dialled = Dial(at);
  if (!dialled.has_value()) {
    Forget();
    return dialled.error();
  }
  return Pooled{std::move(dialled).value(), generation};
}

void Client::Release(Pooled conn) {
  {
    std::lock_guard lock(mu_);
    if (!conn.conn->broken() && conn.generation == generation_) {
      idle_.push_back(std::move(conn));
      cv_.notify_one();
      return;
    }
  }
  conn.conn.reset();
  Forget();
}

void Client::Forget() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_one();
}

std::string Client::master() const {
  std::lock_guard lock(mu_);
  return master_.ToString();
}

Status Client::Ping() { return Run({"PING"}).error(); }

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
  std::vector<Result<Reply>> replies = PipelineViews(commands, Resend::kOnFailover);
  for (size_t k = 0; k < replies.size(); ++k) {
    if (!replies[k].has_value()) out[batch_of[k]] = replies[k].error();
  }
  return out;
}

Result<Reply> Client::Run(const Command& command, Resend resend) {
  std::vector<Result<Reply>> out = Pipeline({command}, resend);
  return std::move(out.front());
}

std::vector<Result<Reply>> Client::Pipeline(const std::vector<Command>& commands, Resend resend) {
  std::vector<CommandView> views;
  views.reserve(commands.size());
  for (const Command& c : commands) views.emplace_back(c.begin(), c.end());
  return PipelineViews(views, resend);
}

std::vector<Result<Reply>> Client::PipelineViews(const std::vector<CommandView>& commands, Resend resend) {
  const bool resending = resend == Resend::kOnFailover && !options_.sentinels.empty();
  const auto deadline = std::chrono::steady_clock::now() + options_.failover_wait;
  for (;;) {
    Endpoint at;
    bool fault = false;
    std::vector<Result<Reply>> out = RunOnce(commands, resending && options_.wait_replicas > 0, at, fault);
    if (!fault) return out;
    Result<bool> looked = Rediscover(at);
    const bool moved = looked.has_value() && *looked;
    if (!resending || std::chrono::steady_clock::now() >= deadline) return out;
    // The sentinels still name the failed master: its failover has not been
    // decided yet, so look again shortly.
    if (!moved) std::this_thread::sleep_for(kFailoverPoll);
  }
}

std::vector<Result<Reply>> Client::RunOnce(const std::vector<CommandView>& commands, bool wait, Endpoint& at,
                                           bool& fault) {
  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  Result<Pooled> acquired = Acquire(at);
  if (!acquired.has_value()) {
    fault = MasterFault(acquired.error());
    for (size_t i = 0; i < commands.size(); ++i) out.emplace_back(acquired.error());
    return out;
  }
  Pooled pooled = std::move(acquired).value();
  Connection& c = *pooled.conn;
  Status write;
  for (const CommandView& command : commands) {
    if (command.empty()) continue;  // answered below without a round trip
    c.Append(command);
    if (c.buffered() >= kPipelineChunk && write.ok()) write = c.Flush();
  }
  const std::string replicas = std::to_string(options_.wait_replicas);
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
  if (wait && !fault) {
    Result<Reply> acked = c.Read();
    if (!acked.has_value() || acked->integer < options_.wait_replicas) {
      // The master took the writes but no replica has them yet: a failover
      // now would lose them, so they do not count.
      const Status unsure = Status::Unavailable(
          "redis " + at.ToString() + ": " +
          (acked.has_value() ? "writes reached " + std::to_string(acked->integer) + " of " + replicas +
                                   " replicas within " + Seconds(options_.wait_timeout) + " s"
                             : acked.error().message()));
      for (Result<Reply>& r : out) r = unsure;
      fault = true;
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
