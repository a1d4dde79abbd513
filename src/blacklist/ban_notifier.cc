/*
 * Queues ban and lift notifications as functions that build their JSON, and posts them one at a
 * time from the thread in Run. Notify appends under the mutex and wakes that thread, which pops an
 * entry, builds the document and retries the POST with growing waits. Stop starts a drain period
 * that Notify, Run and the retry wait all consult, so the queue, stop flag and drain deadline
 * share one mutex.
 */
#include "blacklist/ban_notifier.h"

#include "base/json_object.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "smtp/url_mask.h"

namespace rampart::blacklist {
namespace {

metrics::Counter& Notifications(std::string_view outcome) {
  return metrics::Metrics::Default().GetCounter("rampart_ban_notifications_total",
                                                "Ban and lift notifications by outcome.",
                                                {{"outcome", std::string(outcome)}});
}

JsonObject Common(const char* event, const decisions::Decision& d) {
  JsonObject o;
  o.Add("event", event).Add("id", d.id).Add("hall", d.ip).Add("caller", d.caller).Add("caller_name", d.caller_name);
  o.Add("count", d.count).Add("expires", d.expires);
  return o;
}

}  // namespace

void RegisterNotificationMetrics() {
  Notifications("sent");
  Notifications("failed");
  Notifications("dropped");
}

// The flag goes in as a raw literal because Add would convert a bool to int64_t and write 1 or 0.
std::string BanDocument(const decisions::Decision& d, const std::string& outcome, bool simulated) {
  JsonObject o = Common("ban", d);
  o.Add("outcome", outcome).AddRaw("simulated", simulated ? "true" : "false").Add("escalated", d.escalated);
  return o.str();
}

std::string LiftDocument(const decisions::Decision& d, const std::string& by, const decisions::LiftCounts& c) {
  JsonObject o = Common("lift", d);
  o.Add("outcome", "lifted").Add("by", by).Add("restored", c.restored).Add("removed", c.removed);
  o.Add("covered", c.covered).Add("changed", c.changed);
  return o.str();
}

// The timeout is read from options_, not the moved-from parameter, which relies on options_ being
// declared before client_.
BanNotifier::BanNotifier(NotifierOptions options)
    : options_(std::move(options)), client_(options_.timeout) {
  RegisterNotificationMetrics();
}

void BanNotifier::Notify(std::function<std::string()> make) {
  {
    base::MutexLock lock(mu_);
    // Entries are still accepted while the drain lasts. The one being delivered has already left
    // the queue and does not count towards the limit.
    if (queue_.size() < options_.max_queued && !(stopping_ && !Draining())) {
      queue_.push_back(std::move(make));
      cv_.SignalAll();
      return;
    }
  }
  Notifications("dropped").Inc();
  LOG_WARN("ban notification dropped: {} waiting for {}", options_.max_queued, smtp::MaskUrl(options_.url));
}

void BanNotifier::Stop() {
  base::MutexLock lock(mu_);
  // A repeated call must not push the drain deadline further out.
  if (stopping_) return;
  stopping_ = true;
  drain_until_ = std::chrono::steady_clock::now() + options_.drain;
  cv_.SignalAll();
}

// Means something only once stopping_ is set, since Stop is what sets the deadline; callers test
// both.
bool BanNotifier::Draining() const { return std::chrono::steady_clock::now() < drain_until_; }

void BanNotifier::Run() {
  while (true) {
    std::function<std::string()> make;
    {
      base::MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) cv_.Wait(mu_);
      // An empty queue here implies stopping_, as the wait loop ends for no other reason.
      if (queue_.empty()) return;
      if (stopping_ && !Draining()) {
        const size_t left = queue_.size();
        queue_.clear();
        Notifications("dropped").Inc(left);
        LOG_WARN("ban notifications dropped at stop: {} not sent to {}", left, smtp::MaskUrl(options_.url));
        return;
      }
      make = std::move(queue_.front());
      queue_.pop_front();
    }
    // Building and posting happen after the lock is released, so a slow receiver does not block
    // Notify.
    Notifications(Deliver(make()) ? "sent" : "failed").Inc();
  }
}

bool BanNotifier::Deliver(const std::string& document) {
  std::chrono::milliseconds wait = options_.first_retry;
  std::string cause;
  for (int attempt = 1;; ++attempt) {
    smtp::WebhookResponse r = client_.Post(options_.url, document);
    if (r.outcome == smtp::WebhookResponse::Outcome::kAnswered && r.status >= 200 && r.status < 300) return true;
    cause = r.outcome == smtp::WebhookResponse::Outcome::kAnswered ? "answered " + std::to_string(r.status)
                                                                   : r.error;
    if (attempt >= options_.attempts || r.outcome == smtp::WebhookResponse::Outcome::kUnusableUrl) break;
    const auto deadline = base::CondVar::Clock::now() + wait;
    base::MutexLock lock(mu_);
    // During the drain a retry waits no longer than the drain lasts.
    while (!(stopping_ && !Draining()) && cv_.WaitUntil(mu_, deadline)) {
    }
    if (stopping_ && !Draining()) break;
    // With the default 500 ms and four attempts, the waits are 500, 1000 and 2000 ms.
    wait *= 2;
  }
  LOG_WARN("ban notification to {} failed: {}", smtp::MaskUrl(options_.url), cause);
  return false;
}

}  // namespace rampart::blacklist
