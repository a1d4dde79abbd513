/*
 * Runs the SMTP relay with the loaded configuration until the caller's stop context fires. Serve
 * blocks on its own thread, while the calling thread waits for the bind and then for the stop. An
 * atomic flag carries the listening state to the readiness check.
 */
#include "mailrelay/mail_relay.h"

#include <atomic>
#include <thread>

#include "logging/logger.h"
#include "smtp/relay_server.h"
#include "smtp/server.h"

namespace rampart::mailrelay {
namespace {

// Whether RunMailRelay's SMTP listener is bound (readiness).
std::atomic<bool> g_listening{false};

}  // namespace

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

void RunMailRelay(StopContext& stop) {
  const config::Config& cfg = config::Data();
  smtp::RelayServer relay(MailRelayOptions(cfg));

  std::thread serving([&relay] {
    Status st = relay.Serve();
    if (!st.ok()) LOG_PANIC("{}", st.message());
  });
  // Serve binds before it blocks: wait for the bind (or the stop) so that
  // readiness reports the listener only once it accepts.
  while (!relay.listening() && !stop.WaitFor(std::chrono::milliseconds(20))) {
  }
  // Asks again, since a stop also ends the loop, possibly with nothing bound.
  g_listening = relay.listening();
  stop.Wait();
  // Cleared before Close, so that readiness turns negative before the listener goes away.
  g_listening = false;
  relay.Close();
  // The thread holds a reference to the local `relay`, so it must end before this function
  // returns.
  serving.join();
}

bool MailRelayListening() { return g_listening.load(); }

void AddSmtpReadinessCheck(admin::Readiness& readiness) {
  readiness.Add("smtp", [] {
    return MailRelayListening() ? admin::CheckResult::Ready() : admin::CheckResult::NotReady("not listening");
  });
}

void RegisterRelayMetrics() { smtp::RegisterSmtpMetrics(); }

}  // namespace rampart::mailrelay
