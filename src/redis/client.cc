#include "redis/client.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <thread>

namespace rampart::redis {
namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = ms.count() / 1000;
  tv.tv_usec = (ms.count() % 1000) * 1000;
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using OwnedReply = std::unique_ptr<redisReply, ReplyFree>;

// The status of one reply: an error reply's text, or the connection's error.
Status ReplyStatus(redisContext* c, redisReply* reply) {
  if (reply == nullptr) {
    return Status::Unavailable(c->errstr[0] != '\0' ? c->errstr : "redis: connection lost");
  }
  if (reply->type == REDIS_REPLY_ERROR) return Status::Internal(std::string(reply->str, reply->len));
  return Status::Ok();
}

Status RunCommand(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  OwnedReply reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  return ReplyStatus(c, reply.get());
}

// Whether the server has closed an idle connection: it is readable with the
// end of the stream (or an error) although no command is pending.
bool PeerHungUp(const redisContext& c) {
  char byte = 0;
  ssize_t n = ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

Reply ToReply(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kString;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(ToReply(*r.element[i]));
      break;
    default:
      break;
  }
  return out;
}

// The reply as a Result: an error reply or a lost connection fails it.
Result<Reply> TakeReply(redisContext* c, redisReply* raw) {
  OwnedReply owned(raw);
  RETURN_IF_ERROR(ReplyStatus(c, raw));
  return ToReply(*raw);
}

}  // namespace

Status ParseAddr(std::string_view addr, Options& o) {
  const std::string text(addr);
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Status::InvalidArgument("redis addr " + text + ": missing port");
  o.host = std::string(addr.substr(0, colon));
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  if (o.host.empty()) o.host = "127.0.0.1";
  std::string_view port = addr.substr(colon + 1);
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), o.port);
  if (ec != std::errc() || p != port.data() + port.size() || o.port <= 0 || o.port > 65535) {
    return Status::InvalidArgument("redis addr " + text + ": invalid port");
  }
  return Status::Ok();
}

namespace {
// Pipelined commands go out whenever this many bytes of them are encoded.
constexpr size_t kPipelineChunk = 64 * 1024;

// A pool size of 0 means the client's default: 10 connections per hardware thread.
Options WithDefaultPoolSize(Options o) {
  if (o.pool_size == 0) o.pool_size = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return o;
}
}  // namespace

Client::Client(Options options) : options_(WithDefaultPoolSize(std::move(options))) {}

Client::~Client() = default;

Result<Client::Conn> Client::Dial() const {
  const std::string where = "dial tcp " + options_.host + ":" + std::to_string(options_.port);
  timeval tv = ToTimeval(options_.dial_timeout);
  Conn c(redisConnectWithTimeout(options_.host.c_str(), options_.port, tv));
  if (!c) return Status::Unavailable(where + ": out of memory");
  if (c->err != 0) return Status::Unavailable(where + ": " + c->errstr);
  timeval io = ToTimeval(options_.io_timeout);
  redisSetTimeout(c.get(), io);
  redisEnableKeepAlive(c.get());
  if (!options_.password.empty()) RETURN_IF_ERROR(RunCommand(c.get(), {"AUTH", options_.password}));
  if (options_.db != 0) RETURN_IF_ERROR(RunCommand(c.get(), {"SELECT", std::to_string(options_.db)}));
  return c;
}

Result<Client::Conn> Client::Acquire() {
  Conn idle;
  {
    base::MutexLock lock(mu_);
    while (idle_.empty() && open_ >= options_.pool_size) cv_.Wait(mu_);
    if (!idle_.empty()) {
      idle = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (idle && !PeerHungUp(*idle)) return idle;
  // An idle connection that the server closed (it was restarted or killed):
  // a new one is dialled in its slot instead of failing this call.
  idle.reset();
  Result<Conn> dialled = Dial();
  if (!dialled.has_value()) Forget();
  return dialled;
}

void Client::Release(Conn conn) {
  if (conn->err != 0) {
    conn.reset();
    Forget();
    return;
  }
  {
    base::MutexLock lock(mu_);
    idle_.push_back(std::move(conn));
  }
  cv_.Signal();
}

void Client::Forget() {
  {
    base::MutexLock lock(mu_);
    --open_;
  }
  cv_.Signal();
}

Status Client::Ping() {
  ASSIGN_OR_RETURN(Conn c, Acquire());
  Status s = RunCommand(c.get(), {"PING"});
  Release(std::move(c));
  return s;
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
  std::vector<Result<Reply>> replies = PipelineViews(commands);
  for (size_t k = 0; k < replies.size(); ++k) {
    if (!replies[k].has_value()) out[batch_of[k]] = replies[k].error();
  }
  return out;
}

Result<Reply> Client::Run(const Command& command) {
  std::vector<Result<Reply>> out = Pipeline({command});
  return std::move(out.front());
}

std::vector<Result<Reply>> Client::Pipeline(const std::vector<Command>& commands) {
  std::vector<CommandView> views;
  views.reserve(commands.size());
  for (const Command& c : commands) views.emplace_back(c.begin(), c.end());
  return PipelineViews(views);
}

std::vector<Result<Reply>> Client::PipelineViews(const std::vector<CommandView>& commands) {
  std::vector<Result<Reply>> out;
  out.reserve(commands.size());
  Result<Conn> acquired = Acquire();
  if (!acquired.has_value()) {
    for (size_t i = 0; i < commands.size(); ++i) out.emplace_back(acquired.error());
    return out;
  }
  Conn c = std::move(acquired).value();
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  std::vector<bool> sent(commands.size(), false);
  for (size_t i = 0; i < commands.size(); ++i) {
    argv.clear();
    lens.clear();
    for (std::string_view a : commands[i]) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (argv.empty() ||
        redisAppendCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      continue;
    }
    sent[i] = true;
    if (sdslen(c->obuf) >= kPipelineChunk) {
      int done = 0;
      while (!done && redisBufferWrite(c.get(), &done) == REDIS_OK) {
      }
    }
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    if (!sent[i]) {
      out.emplace_back(Status::Internal("redis: cannot encode command"));
      continue;
    }
    void* raw = nullptr;
    if (c->err != 0 || redisGetReply(c.get(), &raw) != REDIS_OK) {
      out.emplace_back(ReplyStatus(c.get(), nullptr));
      continue;
    }
    out.push_back(TakeReply(c.get(), static_cast<redisReply*>(raw)));
  }
  Release(std::move(c));
  return out;
}

Result<long long> Client::HDel(const std::string& key, const std::vector<std::string>& fields) {
  ASSIGN_OR_RETURN(Conn c, Acquire());
  std::vector<const char*> argv{"HDEL", key.data()};
  std::vector<size_t> lens{4, key.size()};
  for (const auto& f : fields) {
    argv.push_back(f.data());
    lens.push_back(f.size());
  }
  OwnedReply reply(static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  Status s = ReplyStatus(c.get(), reply.get());
  long long removed = s.ok() && reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
  Release(std::move(c));
  if (!s.ok()) return s;
  return removed;
}

}  // namespace rampart::redis
