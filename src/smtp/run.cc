/*
 * Runs the mail relay until the stop context is cancelled: one thread serves SMTP while the
 * caller's thread waits. A mutex-guarded pointer lets the readiness check reach the relay
 * meanwhile. Shutdown withdraws that pointer, closes the relay and joins the serving thread, and
 * only then is the relay destroyed.
 */
#include "smtp/run.h"

#include <mutex>
#include <thread>

#include "config/config.h"
#include "logging/logger.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {
namespace {

// The relay Run serves, while it runs.
std::mutex g_running_mu;
Relay* g_running = nullptr;  // guarded by g_running_mu

}  // namespace

Relay::Relay(RelayOptions options)
    : options_(std::move(options)),
      backend_(std::make_unique<Backend>(options_.relay, webhook_)),
      server_(std::make_unique<SmtpServer>(*backend_, options_.engine)) {}

Relay::~Relay() {
  Close();
  server_.reset();  // joins the server's threads before the backend goes
}

// A second call is a no-op, so Serve keeps a port that was bound earlier.
Status Relay::Listen() {
  if (listening_) return Status::Ok();
  Status st = server_->Listen(options_.smtp_port);
  listening_ = st.ok();
  return st;
}

Status Relay::Serve() {
  LOG_INFO("starting server at port: :{}, health check port: {}, mails: {}", options_.smtp_port,
           options_.http_port, FormatMailsForLog(options_.relay.mails));
  Status st = Listen();
  if (!st.ok()) return st;
  return server_->Serve();
}

// Cancelling first frees delivery threads held by a webhook, which the server's destructor would
// otherwise wait for.
void Relay::Close() {
  webhook_.Cancel();
  server_->Close();
  listening_ = false;
}

void Run(StopContext& stop) {
  const config::Config& cfg = config::Data();
  RelayOptions options;
  options.smtp_port = cfg.smtp_port;
  options.http_port = cfg.http_port;
  options.relay = RelaySettings{cfg.mails, cfg.smtp_username, cfg.smtp_password};
  Relay relay(std::move(options));
  {
    std::lock_guard lock(g_running_mu);
    g_running = &relay;
  }

  std::thread serving([&relay] {
    Status st = relay.Serve();
    if (!st.ok()) LOG_PANIC("{}", st.message());
  });
  // If the stop comes before the thread reaches the server's Serve, that call finds the server
  // closed and returns OK.
  stop.Wait();
  {
    std::lock_guard lock(g_running_mu);
    g_running = nullptr;
  }
  relay.Close();
  serving.join();
}

// Holding the lock across the call keeps the relay alive, as Run needs it to clear the pointer
// first.
bool RunListening() {
  std::lock_guard lock(g_running_mu);
  return g_running != nullptr && g_running->listening();
}

}  // namespace rampart::smtp
