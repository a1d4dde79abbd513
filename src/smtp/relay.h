// The mail-alert relay's session factory and sessions: recipients are the mailboxes
// of the `mails` table; a received mail is cut down to its notification text
// and posted as {"time","data"} JSON to the webhook of the recipient accepted
// last in the transaction's connection.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/engine.h"
#include "smtp/options.h"
#include "smtp/webhook.h"

namespace rampart::smtp {

// Creates the sessions that relay mails to webhooks. Holds only settings
// that are read-only after construction; thread-safe. `webhook` must outlive
// the backend and its sessions.
class WebhookBackend final : public MailBackend {
 public:
  WebhookBackend(RelaySettings settings, const WebhookClient& webhook);

  // Succeeds when both settings are non-empty and equal the given ones byte
  // for byte (compared in constant time); else kErrInvalidLogin.
  Result<std::unique_ptr<MailSession>> Login(const ConnectionState& state,
                                             std::string_view username,
                                             std::string_view password) override;
  // Always succeeds: mail may be sent without AUTH.
  Result<std::unique_ptr<MailSession>> AnonymousLogin(const ConnectionState& state) override;

  // The clock of the document's "time" member (tests fix it).
  void set_clock_for_test(std::function<std::time_t()> clock) { clock_ = std::move(clock); }

 private:
  friend class WebhookSession;
  const RelaySettings settings_;
  const WebhookClient& webhook_;
  std::function<std::time_t()> clock_;
};

// One per SMTP connection: posts each mail to the webhook of the recipient
// accepted last. Used by one thread at a time.
class WebhookSession final : public MailSession {
 public:
  explicit WebhookSession(const WebhookBackend& backend) : backend_(backend) {}

  Status Mail(std::string_view from, const MailOptions& options) override;
  // Trims "<", ">" and blanks from both ends and looks the mailbox up
  // exactly (case-sensitive); sets notify_url() or fails with kErrInvalidRecipient.
  Status Rcpt(std::string_view to) override;
  // Parses, extracts and posts (or logs the body when the URL is empty).
  // Errors, each logged once: Unavailable with a short cause that names no
  // address when the webhook may accept the mail later (unreachable, timed
  // out, broken, unreadable, 5xx, 408, 429); otherwise the parse or URL error.
  // A 3xx or other 4xx answer is logged at error level but is no error.
  Status Data(std::string_view message) override;
  void Reset() override {}
  void Logout() override {}

  const std::string& notify_url() const { return notify_url_; }

 private:
  const WebhookBackend& backend_;
  std::string notify_url_;
};

// What a webhook's HTTP status means for the mail: 2xx delivered; 5xx, 408
// and 429 may pass, so the sending server should try again; anything else
// (3xx, other 4xx) will not change by resending.
enum class WebhookVerdict { kDelivered, kTryLater, kRefused };
WebhookVerdict ClassifyWebhookStatus(long status);

// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Registers the relay's counters, so that they read 0 before the first mail.
void RegisterRelayMetrics();

}  // namespace rampart::smtp
