/*
 * Relays mails to webhooks: the backend checks the login and hands each connection a session, and
 * the session remembers the URL of the recipient it accepted last until the message arrives. Data
 * then runs parsing, extraction, JSON, the optional signature and the POST in one blocking pass,
 * so the status it returns already reflects the webhook's answer. The sessions share the backend's
 * settings read-only, and the whole process shares the counters behind Instruments(). A mail that
 * reaches Data is counted under exactly one outcome, whichever return it takes.
 */
#include "smtp/relay.h"

#include <fmt/format.h>

#include <utility>

#include "logging/logger.h"
#include "smtp/extract.h"
#include "metrics/metrics.h"
#include "smtp/replies.h"
#include "smtp/signature.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {
namespace {

struct RelayMetrics {
  metrics::Counter& relayed;
  metrics::Counter& logged;
  metrics::Counter& failed;
  metrics::Counter& refused;
  metrics::Counter& rejected_recipients;
  metrics::Histogram& post_seconds;
};

RelayMetrics& Instruments() {
  // Built once, on the first call, even when several threads make it together; later calls reuse
  // the references. The initializers fill the struct by position, so they must keep the order of
  // its fields: swapping two counters would file mails under the wrong outcome without a compile
  // error.
  static RelayMetrics m{
      metrics::Metrics::Default().GetCounter("rampart_mails_total", "Mails received, by outcome.",
                                    {{"outcome", "relayed"}}),
      metrics::Metrics::Default().GetCounter("rampart_mails_total", "Mails received, by outcome.",
                                    {{"outcome", "logged"}}),
      metrics::Metrics::Default().GetCounter("rampart_mails_total", "Mails received, by outcome.",
                                    {{"outcome", "failed"}}),
      metrics::Metrics::Default().GetCounter("rampart_mails_total", "Mails received, by outcome.",
                                    {{"outcome", "refused"}}),
      metrics::Metrics::Default().GetCounter("rampart_smtp_recipients_rejected_total",
                                    "RCPT commands for mailboxes that are not configured."),
      metrics::Metrics::Default().GetHistogram("rampart_webhook_post_seconds",
                                      "Duration of webhook POSTs.",
                                      metrics::Histogram::DefaultSecondsBuckets()),
  };
  return m;
}

std::string_view TrimAddress(std::string_view s) {
  auto trim = [](char c) { return c == '<' || c == '>' || c == ' '; };
  while (!s.empty() && trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The lengths are not secret enough to hide; the contents are compared in full.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Reading through volatile keeps the compiler from leaving the loop at the first difference.
  volatile const char* pa = a.data();
  volatile const char* pb = b.data();
  // A differing bit stays set in `diff`: 'a' ^ 'b' is 3, and no later byte can clear it.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(pa[i] ^ pb[i]);
  return diff == 0;
}

WebhookBackend::WebhookBackend(RelaySettings settings, const WebhookClient& webhook)
    : settings_(std::move(settings)), webhook_(webhook), clock_([] { return std::time(nullptr); }) {
  Instruments();  // the counters show at 0 before the first mail
}

Result<std::unique_ptr<MailSession>> WebhookBackend::Login(const ConnectionState& /*state*/,
                                                           std::string_view username,
                                                           std::string_view password) {
  // Both comparisons always run, so the time does not tell which one failed.
  bool user_ok = ConstantTimeEquals(username, settings_.username);
  bool password_ok = ConstantTimeEquals(password, settings_.password);
  // Unset settings refuse the login by themselves; otherwise an empty user name and password would
  // equal them and be let in.
  if (settings_.username.empty() || settings_.password.empty() || !user_ok || !password_ok) {
    return Status::FailedPrecondition(std::string(kErrInvalidLogin));
  }
  return std::unique_ptr<MailSession>(std::make_unique<WebhookSession>(*this));
}

Result<std::unique_ptr<MailSession>> WebhookBackend::AnonymousLogin(const ConnectionState& /*state*/) {
  return std::unique_ptr<MailSession>(std::make_unique<WebhookSession>(*this));
}

Status WebhookSession::Mail(std::string_view /*from*/, const MailOptions& /*options*/) {
  return Status::Ok();
}

Status WebhookSession::Rcpt(std::string_view to) {
  auto it = backend_.settings_.mails.find(std::string(TrimAddress(to)));
  if (it == backend_.settings_.mails.end()) {
    Instruments().rejected_recipients.Inc();
    return Status::NotFound(std::string(kErrInvalidRecipient));
  }
  // A refused recipient returns before this point, so the URL of an earlier accepted one stays in
  // place.
  notify_url_ = it->second;
  return Status::Ok();
}

Status WebhookSession::Data(std::string_view message) {
  RelayMetrics& metrics = Instruments();
  Result<MailBodies> bodies = ParseMail(message);
  if (!bodies.has_value()) {
    LOG_ERROR("{}", bodies.error().message());
    metrics.failed.Inc();
    return bodies.error();
  }
  // `body` refers into `bodies`, which therefore has to live until the text is cut out.
  const std::string& body = PreferredBody(*bodies);
  // Empty for a mailbox configured without a URL: the log takes the place of the POST.
  if (notify_url_.empty()) {
    LOG_INFO("Data: {}", body);
    metrics.logged.Inc();
    return Status::Ok();
  }
  bool matched = false;
  std::string text = ExtractNotifyText(body, &matched);
  if (matched) LOG_INFO("notify content: {}", text);
  std::string document = WebhookDocument(LocalTimeText(backend_.clock_()), text);

  std::vector<std::string> headers;
  // The signature covers the finished document, so nothing may change `document` between here and
  // the POST.
  if (!backend_.settings_.webhook_secret.empty()) {
    headers.push_back(std::string(kSignatureHeader) + ": " +
                      WebhookSignature(backend_.settings_.webhook_secret, backend_.clock_(), document));
  }
  auto start = std::chrono::steady_clock::now();
  WebhookResponse response = backend_.webhook_.Post(notify_url_, document, headers);
  // Observed before the outcome is looked at, so failed POSTs count in the duration too.
  metrics.post_seconds.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  using Outcome = WebhookResponse::Outcome;
  // Resending cannot repair a URL, so this is not reported as Unavailable.
  if (response.outcome == Outcome::kUnusableUrl) {
    LOG_ERROR("{}", response.error);
    metrics.failed.Inc();
    return Status::InvalidArgument(response.error);
  }
  if (response.outcome != Outcome::kAnswered) {
    // The full text may name the webhook's host and port: it goes to the log only.
    LOG_ERROR("{}", response.error);
    metrics.failed.Inc();
    return Status::Unavailable(std::string(WebhookFailureCause(response.outcome)));
  }
  WebhookVerdict verdict = ClassifyWebhookStatus(response.status);
  if (verdict == WebhookVerdict::kDelivered) {
    LOG_INFO("notify url: {}, response: {}", MaskUrl(notify_url_), response.body);
    metrics.relayed.Inc();
    return Status::Ok();
  }
  LOG_ERROR("notify url: {}, status: {}, response: {}", MaskUrl(notify_url_), response.status,
            response.body);
  if (verdict == WebhookVerdict::kTryLater) {
    metrics.failed.Inc();
    return Status::Unavailable(fmt::format("webhook answered {}", response.status));
  }
  // Sending the mail again cannot change this answer: accepted, but not counted as relayed.
  metrics.refused.Inc();
  return Status::Ok();
}

// For example, 204 is delivered, 429 and 503 are to be tried later, and 302 and 404 fall through
// to refused.
WebhookVerdict ClassifyWebhookStatus(long status) {
  if (status >= 200 && status < 300) return WebhookVerdict::kDelivered;
  if (status >= 500 || status == 408 || status == 429) return WebhookVerdict::kTryLater;
  return WebhookVerdict::kRefused;
}

}  // namespace rampart::smtp
