#include "mailrelay/mail_relay.h"

#include <thread>

#include "logging/logger.h"
#include "smtp/relay_server.h"
#include "smtp/server.h"

namespace rampart::mailrelay {

smtp::Options MailRelayOptions(const config::Config& cfg) {
  smtp::Options options{
      .bind = cfg.smtp_bind,
      .allow = cfg.smtp_allow,
      .port = cfg.smtp_port,
      .health_port = cfg.http_port,
      .relay = {.mails = cfg.mails,
                .username = cfg.smtp_username,
                .password = cfg.smtp_password,
                .webhook_secret = cfg.webhook_secret},
      .tls = {.cert_file = cfg.smtp_tls_cert, .key_file = cfg.smtp_tls_key, .required = cfg.smtp_require_tls}};
  options.engine.require_auth = cfg.smtp_require_auth;
  return options;
}

void RegisterRelayMetrics() { smtp::RegisterSmtpMetrics(); }

void MailRelay::Run(StopContext& stop) {
  smtp::RelayServer relay(options_);

  std::thread serving([&relay] {
    Status st = relay.Serve();
    if (!st.ok()) LOG_PANIC("{}", st.message());
  });
  // Serve binds before it blocks: wait for the bind (or the stop) so that
  // readiness reports the listener only once it accepts.
  while (!relay.listening() && !stop.WaitFor(std::chrono::milliseconds(20))) {
  }
  listening_ = relay.listening();
  stop.Wait();
  listening_ = false;
  relay.Close();
  serving.join();
}

admin::CheckResult MailRelay::Readiness() const {
  return Listening() ? admin::CheckResult::Ready() : admin::CheckResult::NotReady("not listening");
}

}  // namespace rampart::mailrelay
