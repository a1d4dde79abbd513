// The mail-alert relay's SMTP server: the engine with the relay's backend,
// its webhook client and, when configured, STARTTLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "smtp/options.h"
#include "smtp/relay.h"
#include "smtp/server.h"
#include "smtp/webhook.h"

namespace rampart::smtp {

// Listen and Serve on one thread, Close from any thread.
class RelayServer {
 public:
  // Loads the TLS files and parses the allowed networks now; a failure is
  // returned by Listen and Serve.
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
