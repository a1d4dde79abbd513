// The client side of TLS to Redis: an OpenSSL context that verifies the
// server against a CA file and may present a certificate of its own.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

struct ssl_ctx_st;

namespace rampart::redis {

struct TlsOptions {
  bool enabled = false;
  std::string ca_file;      // empty: the system's CA store
  std::string cert_file;    // with key_file: the client certificate (mutual TLS)
  std::string key_file;
  std::string server_name;  // the name the certificate must carry; empty: the host dialled
};

// Thread-safe once made: connections of every thread share it.
class TlsContext {
 public:
  // Loads the files; InvalidArgument naming the file and OpenSSL's reason.
  static Result<std::unique_ptr<TlsContext>> Create(const TlsOptions& options);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* get() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  ssl_ctx_st* ctx_;
};

// The reasons OpenSSL has queued on this thread ("a; b"), the queue emptied;
// `fallback` when there is none.
std::string OpenSslReason(const std::string& fallback);

}  // namespace rampart::redis
