// The mail-alert relay's SMTP server: the engine with the relay's backend,
// its webhook client and, when configured, STARTTLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "net/peer_allow.h"
#include "smtp/options.h"
#include "smtp/relay.h"
#include "smtp/server.h"
#include "smtp/tls.h"
#include "smtp/webhook.h"

namespace rampart::smtp {

// What a relay is made of besides its listener.
struct RelaySetup {
  std::shared_ptr<boost::asio::ssl::context> tls;  // null without STARTTLS
  net::PeerAllow allow;                            // empty: every peer
};

// Loads the TLS files (ServerTlsFor) and parses smtp_allow; refuses
// smtp_require_auth without both smtp_username and smtp_password. Errors, the
// first in that order: ServerTlsFor's, "smtp_allow: <why>", "smtp_require_auth
// needs smtp_username and smtp_password".
Result<RelaySetup> PrepareRelay(const Options& options);

// Listen and Serve on one thread, Close from any thread.
class RelayServer {
 public:
  // PrepareRelay now; its failure is returned by Listen and Serve.
  explicit RelayServer(Options options);
  ~RelayServer();  // Closes the server; waits for its threads.

  // Binds the SMTP port now (tests read port() before serving). Errors: the
  // TLS files' (see LoadServerTls), then the listener's.
  Status Listen();
  uint16_t port() const { return server_->port(); }
  // True from a successful Listen until Close; any thread.
  bool listening() const { return listening_.load(); }

  // Logs the start line, binds the port unless Listen did, and serves until
  // Close (OK) or until the TLS files, binding or the listener fail (the
  // error; a TLS error comes before the start line).
  Status Serve();
  // Closes the server and every connection; aborts webhook requests in progress.
  void Close();

  WebhookBackend& backend() { return *backend_; }

 private:
  Options options_;
  Status setup_status_;  // of the TLS files and smtp_allow, given by Listen and Serve
  std::atomic<bool> listening_{false};
  WebhookClient webhook_;
  std::unique_ptr<WebhookBackend> backend_;
  std::unique_ptr<SmtpServer> server_;  // last: destroyed first, before what it calls
};

}  // namespace rampart::smtp
