// The mail-alert relay as a service job: the SMTP relay built from the configuration, served
// until the stop.
#pragma once

#include <atomic>

#include "admin/readiness.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "smtp/options.h"

namespace rampart::mailrelay {

// The relay's options from the configuration record (smtp_port, smtp_bind,
// http_port, mails, smtp_username, smtp_password, smtp_tls_cert, smtp_tls_key,
// smtp_require_tls).
smtp::Options MailRelayOptions(const config::Config& cfg);

// Registers the relay's metrics (each at 0 from the first scrape).
void RegisterRelayMetrics();

// Thread-safety: Run on one thread, once; Listening and Readiness from any thread.
class MailRelay {
 public:
  explicit MailRelay(smtp::Options options) : options_(std::move(options)) {}

  // Runs the relay until `stop` is cancelled, then closes the SMTP server (every connection
  // at once) and returns once its thread has ended. TLS files that cannot be loaded and a
  // port that cannot be served are logged at panic level and end the process.
  void Run(StopContext& stop);

  // True while Run's SMTP listener is bound.
  bool Listening() const { return listening_.load(); }

  // The readiness check "smtp": the SMTP listener is bound.
  admin::CheckResult Readiness() const;

 private:
  const smtp::Options options_;
  std::atomic<bool> listening_{false};
};

}  // namespace rampart::mailrelay
