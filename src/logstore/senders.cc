/*
 * Takes batches from a ready queue through the sender threads to Finish, which calls their
 * deliveries, returns their memory and lowers in_flight. On the way a batch may wait on the retry
 * heap, from which the timer thread queues it again, or be replaced by two halves. queued_records_
 * and queued_since_ count a batch from Enqueue to Finish, so a retry leaves them unchanged. Paths
 * that end in Finish must run without mu_, since Finish takes it.
 */
#include "logstore/senders.h"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>

#include "logstore/errors.h"
#include "logstore/logstore.h"
#include "logstore/retry_rules.h"

namespace rampart::logstore::internal {

Senders::Senders(SenderParts parts) : p_(parts) {
  // At least one sender starts, even when max_io_workers is 0 or negative.
  for (int i = 0; i < std::max(1, p_.config.max_io_workers); ++i) {
    senders_.emplace_back([this] { SenderLoop(); });
  }
  timer_ = std::thread([this] { TimerLoop(); });
}

Senders::~Senders() {
  {
    // stop_ changes under the lock, so a thread that has just found it false cannot miss the
    // signal before it starts to wait.
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  ready_cv_.SignalAll();
  timer_cv_.SignalAll();
  for (auto& t : senders_) t.join();
  timer_.join();
  // The heap holds owning raw pointers, so they are deleted by hand, after the joins, when no
  // thread can push another.
  base::MutexLock lock(mu_);
  while (!retry_.empty()) {
    delete retry_.top();
    retry_.pop();
  }
}

void Senders::Enqueue(BatchPtr b) {
  {
    base::MutexLock lock(mu_);
    queued_records_ += static_cast<uint64_t>(b->count);
    queued_since_.insert(b->created);
    ready_.push_back(std::move(b));
  }
  ready_cv_.Signal();
}

void Senders::SenderLoop() {
  pthread_setname_np(pthread_self(), "sls-sender");
  while (true) {
    BatchPtr b;
    {
      base::MutexLock lock(mu_);
      while (!stop_ && ready_.empty()) ready_cv_.Wait(mu_);
      // Once stop_ is set, a sender still sends what ready_ holds and returns only when it is
      // empty.
      if (ready_.empty()) return;
      b = std::move(ready_.front());
      ready_.pop_front();
    }
    // A batch that comes back for a retry is already sealed, so its body is sent as it stands.
    if (!b->sealed) p_.open.Seal(*b);
    p_.counters.Attempt();
    LogProject::PutResult r = p_.sender.Send(b->key.logstore, b->body, b->raw_size);
    if (r.ok) {
      p_.report.Succeeded();
      p_.counters.Sent(static_cast<uint64_t>(b->count), b->raw_size, b->body.size());
      Finish(std::move(b), DeliveryOutcome::kAccepted);
    } else {
      Failed(std::move(b), r.error);
    }
  }
}

void Senders::Failed(BatchPtr b, const ServiceError& error) {
  if (uploads_aborted_.load(std::memory_order_acquire)) {
    // Ended by Drain(), not by the service: abandoned like the batches still queued.
    GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
    return;
  }
  ++b->attempts;
  b->last_error = error.Text();
  const bool splits = Splits(p_.config, error);
  if (b->count > 1 && splits) {
    p_.report.Failed(error, FailureReport::Mode::kSplit, b->count);
    Split(std::move(b));
    return;
  }
  // A single record cannot be halved, so a refusal that would split a larger batch is final here:
  // 413 with a count of 1 ends as http_413.
  const bool permanent = GivesUp(p_.config, error) || splits;
  p_.report.Failed(error, permanent ? FailureReport::Mode::kGiveUp : FailureReport::Mode::kRetry, b->count);
  if (permanent) {
    const Rejection why{fmt::format("http_{}", error.http_status), error.http_status, error.error_code,
                        error.message};
    GiveUp(std::move(b), why.cause, DeliveryOutcome::kRejected, &why);
    return;
  }
  // Set before the push, because the heap orders by next_try.
  b->next_try = p_.clock.Now() + RetryBackoff(p_.config, b->attempts);
  {
    // abandoned_ is checked under the lock that Drain() holds while emptying the heap. A batch
    // pushed after that would stay there, and Drain() would wait for in_flight without end.
    base::MutexLock lock(mu_);
    if (abandoned_) {
      // Drain() has given up waiting: nobody would retry it.
      lock.Unlock();
      GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
      return;
    }
    retry_.push(b.release());
  }
  // The timer may be sleeping past this batch's next_try, so it is woken to work out its wake time
  // again.
  timer_cv_.Signal();
}

void Senders::Split(BatchPtr b) {
  BatchPtr halves[2];
  if (!SplitInHalves(*b, halves)) {
    // Not what this producer wrote: nothing to split by.
    const Rejection why{"http_413", 0, "", "the batch could not be split"};
    GiveUp(std::move(b), why.cause, DeliveryOutcome::kRejected, &why);
    return;
  }
  p_.counters.Split();
  // Raised before the halves are queued. Otherwise a sender could finish one half first, bring
  // in_flight to 0 and let Drain() return too early.
  p_.in_flight.fetch_add(1, std::memory_order_relaxed);  // one batch became two
  {
    base::MutexLock lock(mu_);
    // Finish removes one entry per half, so a second one is added; both halves must carry the same
    // created time.
    queued_since_.insert(b->created);
    if (!abandoned_) {
      // Pushed in reverse, so the first half is sent first and both go ahead of the rest.
      ready_.push_front(std::move(halves[1]));
      ready_.push_front(std::move(halves[0]));
    }
  }
  b.reset();  // its records, memory and deliveries are the halves' now
  for (BatchPtr& half_left : halves) {
    if (half_left) GiveUp(std::move(half_left), "closed", DeliveryOutcome::kAbandoned);  // Drain() gave up
  }
  ready_cv_.SignalAll();
}

void Senders::GiveUp(BatchPtr b, const std::string& cause, DeliveryOutcome outcome, const Rejection* why) {
  if (outcome == DeliveryOutcome::kAbandoned) {
    // Not lost: Drain reports these together, as records that come again after a restart.
    abandoned_records_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
    abandoned_batches_.fetch_add(1, std::memory_order_relaxed);
  } else {
    const std::string last = b->last_error.empty() ? "not sent" : b->last_error;
    GetLogger()->Errorf(kGiveUpFmt, b->count, b->key.logstore, b->key.topic, b->attempts, last);
  }
  p_.counters.GaveUp(static_cast<uint64_t>(b->count), cause);
  Finish(std::move(b), outcome, why);
}

void Senders::Finish(BatchPtr b, DeliveryOutcome outcome, const Rejection* why) {
  CallDeliveries(*b, outcome, why);
  p_.budget.Release(b->memory);
  {
    base::MutexLock lock(mu_);
    queued_records_ -= static_cast<uint64_t>(b->count);
    // Erasing by iterator removes one entry; erasing by value would drop those of other batches
    // created at the same moment.
    queued_since_.erase(queued_since_.find(b->created));
  }
  b.reset();
  // Comes last, as Drain() may return at 0. The old value 1 means this was the last batch, and
  // signalling under mu_ keeps Drain() from missing it between its check and its wait.
  if (p_.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    base::MutexLock lock(mu_);
    done_cv_.SignalAll();
  }
}

void Senders::TimerLoop() {
  pthread_setname_np(pthread_self(), "sls-timer");
  // A quarter of linger, held within 5 to 100 ms: a linger of 200 ms gives 50 ms, one of 2 s gives
  // 100 ms.
  const auto tick = std::clamp<std::chrono::milliseconds>(p_.config.linger / 4, std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(100));
  base::MutexLock lock(mu_);
  while (!stop_) {
    auto wake = p_.clock.Now() + tick;
    if (!retry_.empty()) wake = std::min(wake, retry_.top()->next_try);
    (void)p_.clock.WaitUntil(timer_cv_, mu_, wake);
    if (stop_) break;
    const auto now = p_.clock.Now();
    bool moved = false;
    while (!retry_.empty() && retry_.top()->next_try <= now) {
      ready_.emplace_back(retry_.top());
      retry_.pop();
      moved = true;
    }
    if (moved) ready_cv_.SignalAll();
    lock.Unlock();
    // Runs with mu_ released, because Enqueue takes it.
    for (auto& b : p_.open.TakeDue(false)) Enqueue(std::move(b));
    lock.Lock();
  }
}

void Senders::Drain(Clock::Duration timeout) {
  const auto deadline = p_.clock.Now() + timeout;
  base::MutexLock lock(mu_);
  while (p_.in_flight.load(std::memory_order_acquire) != 0 && p_.clock.WaitUntil(done_cv_, mu_, deadline)) {
  }
  if (p_.in_flight.load(std::memory_order_acquire) == 0) return;
  // What is still queued now is abandoned, and so is what is being sent: its request ends now
  // rather than at the client's time-outs.
  abandoned_ = true;
  // Set before the abort, so a sender whose request fails because of it sees the flag in Failed.
  uploads_aborted_.store(true, std::memory_order_release);
  p_.sender.AbortUploads();
  std::vector<BatchPtr> left;
  for (auto& b : ready_) left.push_back(std::move(b));
  ready_.clear();
  while (!retry_.empty()) {
    left.emplace_back(retry_.top());
    retry_.pop();
  }
  lock.Unlock();
  for (auto& b : left) GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
  // No delivery is called after Drain() returns. A request in progress that fails now is
  // abandoned too (Failed sees uploads_aborted_), so the line below counts it; one the service
  // accepted just before is delivered.
  lock.Lock();
  while (p_.in_flight.load(std::memory_order_acquire) != 0) done_cv_.Wait(mu_);
  lock.Unlock();
  GetLogger()->Infof(kCloseTimeoutFmt, abandoned_records_.load(), abandoned_batches_.load(),
                     std::chrono::duration<double>(timeout).count());
}

void Senders::CopyTo(ProducerStats& s, Clock::TimePoint& oldest) const {
  base::MutexLock lock(mu_);
  s.batches_waiting_retry = retry_.size();
  s.records_waiting += queued_records_;
  // The multiset is sorted, so its first entry is the oldest batch; oldest is only ever lowered.
  if (!queued_since_.empty()) oldest = std::min(oldest, *queued_since_.begin());
}

}  // namespace rampart::logstore::internal
