// Ban notifications: a JSON POST to decisions.notify_url for each IPDisable
// call let in and each lift, sent from a queue on a thread of its own so that
// a slow or absent receiver never holds up or fails a ban.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "decisions/ledger.h"
#include "smtp/webhook.h"

namespace rampart::blacklist {

struct NotifierOptions {
  std::string url;
  size_t max_queued = 1000;                   // beyond it a notification is dropped (counted)
  int attempts = 4;                           // per notification
  std::chrono::milliseconds first_retry{500};  // doubled after each failed attempt
  std::chrono::milliseconds timeout{5000};     // of one POST
  std::chrono::milliseconds drain{5000};       // after Stop, for what is still queued
};

// Thread-safe: Notify from any thread; Run on one thread; Stop from any.
class BanNotifier {
 public:
  explicit BanNotifier(NotifierOptions options);

  // Queues a notification; never blocks. `make` gives its document and runs
  // on Run's thread, so that what it reads (a decision's record) costs the
  // caller nothing. Dropped (counted and logged) when the queue is full or
  // the drain after Stop is over.
  void Notify(std::function<std::string()> make);

  // Posts queued documents, each retried with back-off, until Stop; then for
  // at most the drain time, after which what is left is dropped. Returns then.
  void Run();

  // Makes Run finish its queue within the drain time and return. Idempotent.
  void Stop();

 private:
  // Posts with retries; false when every attempt failed (logged).
  bool Deliver(const std::string& document);
  bool Draining() const EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const NotifierOptions options_;
  const smtp::WebhookClient client_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<std::string()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point drain_until_ GUARDED_BY(mu_);
};

// {"event":"ban","id","hall","caller","caller_name","count","expires","outcome","simulated","escalated"}
std::string BanDocument(const decisions::Decision& d, const std::string& outcome, bool simulated);
// {"event":"lift","id","hall","caller","caller_name","count","expires","outcome":"lifted","by",
//  "restored","removed","covered","changed"}
std::string LiftDocument(const decisions::Decision& d, const std::string& by, const decisions::LiftCounts& c);

// Counts notifications by outcome ("sent", "failed", "dropped"); at 0 from the first scrape.
void RegisterNotificationMetrics();

}  // namespace rampart::blacklist
