// redis::Client: a small pool of hiredis connections, safe for use from any
// thread. A connection that failed is dropped and a new one is dialled on the
// next use, so the client recovers by itself when the server comes back.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace rampart::redis {

struct Options {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
  int64_t db = 0;
  int pool_size = 0;  // 0: 10 per hardware thread
  // The TCP handshake with the server.
  std::chrono::milliseconds dial_timeout{5000};
  // Each read and write on a connection: a server that accepts and then
  // answers nothing fails the command after this long. Redis answers a
  // pipelined batch within milliseconds.
  std::chrono::milliseconds io_timeout{3000};
};

// "host:port" (an IPv6 host in brackets) into `o`; an empty host keeps 127.0.0.1.
Status ParseAddr(std::string_view addr, Options& o);

// A reply as a value: nil, a string (bulk or status), an integer or an array.
// An error reply is a failed Result instead.
struct Reply {
  enum class Type { kNil, kString, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;
  long long integer = 0;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::kNil; }
};

// A command's arguments, sent as binary-safe argv (never parsed from text).
using Command = std::vector<std::string>;
// The same over arguments owned elsewhere (they must outlive the call).
using CommandView = std::vector<std::string_view>;

// One HMSET's fields: field name -> value.
using HashFields = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ping();

  // One HMSET per entry of `batches`, all pipelined on one connection; the
  // result has one Status per batch, in order. An empty batch sends nothing.
  std::vector<Status> HMSetPipelined(const std::string& key, const std::vector<HashFields>& batches);

  // One command and its reply.
  Result<Reply> Run(const Command& command);

  // The commands pipelined on one connection, in order; one result per command.
  std::vector<Result<Reply>> Pipeline(const std::vector<Command>& commands);
  std::vector<Result<Reply>> PipelineViews(const std::vector<CommandView>& commands);

  // Removes fields from a hash; gives the number removed.
  Result<long long> HDel(const std::string& key, const std::vector<std::string>& fields);

  const Options& options() const { return options_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  using Conn = std::unique_ptr<redisContext, ContextFree>;

  Result<Conn> Acquire();
  void Release(Conn conn);  // a broken connection is dropped
  void Forget();            // a connection slot was lost
  Result<Conn> Dial() const;

  const Options options_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Conn> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;  // connections handed out or idle
};

}  // namespace rampart::redis
