// RedisClient: a small pool of hiredis connections, safe for use from any
// thread. A connection that failed is dropped and a new one is dialled on the
// next use, so the client recovers by itself when the server comes back.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/config.h"

namespace rampart::app {

struct RedisOptions {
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

  // From the config's redis record; an empty addr keeps 127.0.0.1:6379.
  static Result<RedisOptions> FromConfig(const config::RedisConfig& conf);
};

// One HMSET's fields: field name -> value.
using HashFields = std::vector<std::pair<std::string, std::string>>;

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  Status Ping();

  // One HMSET per entry of `batches`, all pipelined on one connection; the
  // result has one Status per batch, in order. An empty batch sends nothing.
  std::vector<Status> HMSetPipelined(const std::string& key, const std::vector<HashFields>& batches);

  // Removes fields from a hash; gives the number removed.
  Result<long long> HDel(const std::string& key, const std::vector<std::string>& fields);

  const RedisOptions& options() const { return options_; }

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  using Conn = std::unique_ptr<redisContext, ContextFree>;

  Result<Conn> Acquire();
  void Release(Conn conn);  // a broken connection is dropped
  void Forget();            // a connection slot was lost
  Result<Conn> Dial() const;

  const RedisOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;  // guarded by mu_
  int open_ = 0;            // guarded by mu_: connections handed out or idle
};

}  // namespace rampart::app
