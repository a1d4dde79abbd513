/*
 * Maps the configuration to SMTP options and runs the relay on its own thread while the calling
 * thread waits for the stop.
 */
#include "app/mail_relay.h"

#include <thread>

#include "logging/logger.h"
#include "smtp/health.h"
#include "smtp/relay_server.h"

namespace rampart::app {

smtp::Options MailRelayOptions(const config::Config& cfg) {
  smtp::Options options;
  options.bind = cfg.smtp_bind;
  options.port = cfg.smtp_port;
  options.health_port = cfg.http_port;
  options.relay = smtp::RelaySettings{cfg.mails, cfg.smtp_username, cfg.smtp_password};
  options.tls = smtp::TlsOptions{cfg.smtp_tls_cert, cfg.smtp_tls_key, cfg.smtp_require_tls};
  return options;
}

void RunMailRelay(StopContext& stop) {
  const config::Config& cfg = config::Data();
  smtp::RelayServer relay(MailRelayOptions(cfg));

  // The health and metrics HTTP server: its own listener, never stopped.
  smtp::StartHealthCheck(cfg.http_port, cfg.http_bind);

  std::thread serving([&relay] {
    Status st = relay.Serve();
    if (!st.ok()) LOG_PANIC("{}", st.message());
  });
  // Close comes before join because the thread is still inside Serve. The join must precede the
  // return, since the thread uses relay, a local, by reference.
  stop.Wait();
  relay.Close();
  serving.join();
}

}  // namespace rampart::app
