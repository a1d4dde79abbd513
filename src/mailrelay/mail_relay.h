// The mail-alert relay as a service task: the SMTP relay built from the
// configuration.
#pragma once

#include "admin/readiness.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "smtp/options.h"

namespace rampart::mailrelay {

// The relay's options from the configuration record (smtp_port, smtp_bind,
// http_port, mails, smtp_username, smtp_password, smtp_tls_cert, smtp_tls_key,
// smtp_require_tls).
smtp::Options MailRelayOptions(const config::Config& cfg);

// Runs the relay from config::Data() until `stop` is cancelled, then closes
// the SMTP server (every connection at once) and returns. TLS files that cannot be loaded and a
// port that cannot be served are logged at panic level and end the process.
void RunMailRelay(StopContext& stop);

// True while RunMailRelay's SMTP listener is bound; any thread.
bool MailRelayListening();

// The readiness check "smtp": the SMTP listener is bound.
void AddSmtpReadinessCheck(admin::Readiness& readiness);

// Registers the relay's metrics (each at 0 from the first scrape).
void RegisterRelayMetrics();

}  // namespace rampart::mailrelay
