// Senders: the queue of batches ready to go, the sender threads that send them, and the retry
// schedule. A sender seals a batch (LZ4), sends it through the BatchSender and acts on the
// answer (retry_rules.h): accepted, it calls the records' deliveries and gives their memory
// back; a failure that may pass puts it on the retry heap until its back-off has passed (the
// timer thread queues it again then); a batch refused for its size or its records goes again
// in two halves; anything else is given up. The timer thread also moves open batches to the
// queue once they are `linger` old.
//
// Thread-safety: every method may be called from any thread. Its lock (queues, retries,
// counts of waiting records) is taken alone; deliveries are called with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "logstore/batch.h"
#include "logstore/batch_sender.h"
#include "logstore/clock.h"
#include "logstore/failure_report.h"
#include "logstore/memory_budget.h"
#include "logstore/open_batches.h"
#include "logstore/producer.h"
#include "logstore/send_counters.h"

namespace rampart::logstore::internal {

// The parts the senders work with; each must outlive the Senders.
struct SenderParts {
  const ProducerConfig& config;
  BatchSender& sender;
  Clock& clock;
  MemoryBudget& budget;
  OpenBatches& open;
  FailureReport& report;
  SendCounters& counters;
  std::atomic<int64_t>& in_flight;  // batches created and not yet finished
};

class Senders {
 public:
  // Starts `max_io_workers` sender threads and the timer thread.
  explicit Senders(SenderParts parts);
  // Stops and joins the threads; batches still queued are dropped without their deliveries
  // (Drain first to have them sent or abandoned).
  ~Senders();
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;

  // Queues a batch taken from the open batches.
  void Enqueue(BatchPtr b);

  // Waits until every batch is finished, or `timeout` has passed; then abandons what is left
  // (queued, waiting for a retry, or being sent: the sends are aborted), waits for the
  // senders to finish with it, and logs how many records were not sent. Call once, after
  // the open batches were emptied.
  void Drain(Clock::Duration timeout);

  // The gauges of `s` that the queue knows: batches waiting for a retry, records queued (not
  // counting open batches) and the oldest queued batch's creation (`oldest` lowered).
  void CopyTo(ProducerStats& s, Clock::TimePoint& oldest) const;

 private:
  void SenderLoop();
  void TimerLoop();
  void Failed(BatchPtr b, const ServiceError& error);
  void Split(BatchPtr b);
  void GiveUp(BatchPtr b, const std::string& cause, DeliveryOutcome outcome, const Rejection* why = nullptr);
  void Finish(BatchPtr b, DeliveryOutcome outcome, const Rejection* why = nullptr);

  struct RetryLater {
    bool operator()(const Batch* a, const Batch* b) const { return a->next_try > b->next_try; }
  };

  SenderParts p_;

  mutable base::Mutex mu_;
  base::CondVar ready_cv_;
  base::CondVar timer_cv_;
  base::CondVar done_cv_;
  std::deque<BatchPtr> ready_ GUARDED_BY(mu_);
  std::priority_queue<Batch*, std::vector<Batch*>, RetryLater> retry_ GUARDED_BY(mu_);  // owned
  uint64_t queued_records_ GUARDED_BY(mu_) = 0;  // records of batches out of the open batches
  std::multiset<Clock::TimePoint> queued_since_ GUARDED_BY(mu_);  // their batches' creation
  bool stop_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;    // Drain() timed out
  std::atomic<bool> uploads_aborted_{false};  // the same, for the senders without the lock
  std::atomic<uint64_t> abandoned_records_{0}, abandoned_batches_{0};

  // Last: the threads use everything above.
  std::vector<std::thread> senders_;
  std::thread timer_;
};

}  // namespace rampart::logstore::internal
