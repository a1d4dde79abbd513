// The mail-alert relay as a service task: the health check and the SMTP
// server that relays alert mails to their webhooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "base/stop_context.h"
#include "smtp/relay.h"
#include "smtp/server.h"
#include "smtp/webhook.h"

namespace rampart::smtp {

// Runs the relay from config::Data() (smtp_port, http_port, mails,
// smtp_username, smtp_password) until `stop` is cancelled, then closes the
// SMTP server (every connection at once) and returns. A port that cannot be
// served is logged at panic level and ends the process.
void Run(StopContext& stop);

// True while Run's SMTP listener is bound (readiness).
bool RunListening();

// The pieces of Run with explicit settings, for tests.
struct RelayOptions {
  std::string smtp_port;  // "" or "0": a free port
  std::string http_port;  // only named in the start line
  RelaySettings relay;
  EngineSettings engine;
};

// The SMTP server with the relay's Backend. Listen and Serve on one thread,
// Close from any thread.
class Relay {
 public:
  explicit Relay(RelayOptions options);
  ~Relay();  // Closes the server; waits for its threads.

  // Binds the SMTP port now (tests read port() before serving).
  Status Listen();
  uint16_t port() const { return server_->port(); }
  // True from a successful Listen until Close; any thread.
  bool listening() const { return listening_.load(); }

  // Logs the start line, binds the port unless Listen did, and serves until
  // Close (OK) or until binding or the listener fails (the error).
  Status Serve();
  // Closes the server and every connection; aborts webhook requests in progress.
  void Close();

  Backend& backend() { return *backend_; }

 private:
  RelayOptions options_;
  std::atomic<bool> listening_{false};
  WebhookClient webhook_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<SmtpServer> server_;  // last: destroyed first, before what it calls
};

}  // namespace rampart::smtp
