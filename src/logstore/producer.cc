/*
 * Connects the parts of the producer: Send measures a record, adds it to an open batch and passes
 * a batch that this filled to the senders, which work on their own threads. Flush passes on the
 * open batches early; Close does so once the budget admits no more records, then drains the
 * senders. The open batches and the senders share the budget and the `in_flight_` counter, so both
 * must be built before them.
 */
#include "logstore/producer.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "logstore/batch_sender.h"
#include "logstore/clock.h"
#include "logstore/errors.h"
#include "logstore/failure_report.h"
#include "logstore/log_group.h"
#include "logstore/memory_budget.h"
#include "logstore/open_batches.h"
#include "logstore/send_counters.h"
#include "logstore/senders.h"

namespace rampart::logstore {

// The parts, each with its own lock: the budget, the open batches, the failure report, the
// counters and the senders. Members are declared in the order they are used by those after
// them; the senders' threads use all of them, so they come last.
class Producer::Impl {
 public:
  Impl(std::unique_ptr<BatchSender> owned, BatchSender& sender, Clock& clock, ProducerConfig config)
      : owned_sender_(std::move(owned)),
        config_(std::move(config)),
        clock_(clock),
        budget_(config_.total_size_bytes),
        open_(config_, budget_, clock_, in_flight_),
        report_(clock_, config_.failure_report_interval),
        senders_(internal::SenderParts{config_, sender, clock_, budget_, open_, report_, counters_, in_flight_}) {}

  ~Impl() { Close(); }

  Status Send(std::string_view logstore, std::string_view topic, std::string_view source, uint32_t time,
              std::string_view contents, const Delivery& delivery) {
    if (budget_.closed()) return Status::FailedPrecondition(kProducerClosedText);
    const internal::LogLength length = internal::MeasureLog(time, contents.size());
    // Such a record could never get room: with a budget of 4096 bytes, one of 4097 would wait
    // until the close.
    if (static_cast<int64_t>(length.total) > config_.total_size_bytes) {
      return Status::InvalidArgument(kRecordTooLargeText);
    }
    ASSIGN_OR_RETURN(internal::BatchPtr full,
                     open_.Add(internal::KeyView{logstore, topic, source}, time, contents, length, delivery));
    if (full) senders_.Enqueue(std::move(full));
    return Status::Ok();
  }

  void Flush() {
    for (auto& b : open_.TakeDue(true)) senders_.Enqueue(std::move(b));
  }

  void Close() {
    std::call_once(close_once_, [this] {
      // The order matters. With the budget closed first, Add refuses records, so the flush leaves
      // no open batch behind and no lane reserves again after its credit is returned. Draining
      // before the flush would wait without the batches still open. A second caller during the
      // close waits in call_once until the first is done.
      budget_.Close();
      Flush();
      open_.ReleaseCredit();
      senders_.Drain(config_.close_timeout);
    });
  }

  BudgetUse Budget() const { return budget_.Use(); }

  ProducerStats Stats() {
    ProducerStats s;
    counters_.CopyTo(s);
    const BudgetUse use = budget_.Use();
    s.bytes_in_use = use.used;
    s.full = use.send_waiting;
    const auto now = clock_.Now();
    // CountRecords only lowers this, so starting from `now` gives an age of 0 when no batch is
    // older.
    Clock::TimePoint oldest = now;
    s.records_waiting = open_.CountRecords(oldest);
    senders_.CopyTo(s, oldest);
    s.oldest_waiting_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest);
    return s;
  }

  ProducerHealth Health() const {
    ProducerHealth h = report_.Health();
    // A send failure keeps its own reason and status; the budget is named only when the report
    // sees no failure, as when sends are merely slow.
    if (h.accepting && budget_.Use().send_waiting) {
      h.accepting = false;
      h.reason = "the producer's memory budget is full";
    }
    return h;
  }

 private:
  const std::unique_ptr<BatchSender> owned_sender_;  // the project's, when built from one
  const ProducerConfig config_;
  Clock& clock_;
  std::once_flag close_once_;
  std::atomic<int64_t> in_flight_{0};  // batches created and not yet finished
  internal::MemoryBudget budget_;
  internal::OpenBatches open_;
  internal::FailureReport report_;
  internal::SendCounters counters_;
  internal::Senders senders_;  // last: its threads use everything above
};

namespace {

std::unique_ptr<BatchSender> SenderOf(LogProject& project) { return std::make_unique<ProjectSender>(project); }

}  // namespace

Producer::Producer(LogProject& project, ProducerConfig config) {
  auto sender = SenderOf(project);
  // Taken before the pointer is moved. The move does not relocate the object, so the reference
  // stays valid for as long as Impl owns the sender.
  BatchSender& ref = *sender;
  impl_ = std::make_unique<Impl>(std::move(sender), ref, Clock::Real(), std::move(config));
}

Producer::Producer(BatchSender& sender, Clock& clock, ProducerConfig config)
    : impl_(std::make_unique<Impl>(nullptr, sender, clock, std::move(config))) {}

Producer::~Producer() = default;

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, const RecordContents& contents, Delivery delivery) {
  return impl_->Send(logstore, topic, source, time, contents.wire(), delivery);
}

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, std::span<const Content> contents, Delivery delivery) {
  // Kept per thread so that its storage can be reused. The next call may clear it because Add
  // copies the wire form into the batch before it returns.
  thread_local RecordContents encoded;
  encoded.Clear();
  for (const Content& c : contents) encoded.Add(c.key, c.value);
  return impl_->Send(logstore, topic, source, time, encoded.wire(), delivery);
}

void Producer::Flush() { impl_->Flush(); }

void Producer::Close() { impl_->Close(); }

BudgetUse Producer::Budget() const { return impl_->Budget(); }

ProducerStats Producer::Stats() const { return impl_->Stats(); }

ProducerHealth Producer::Health() const { return impl_->Health(); }

}  // namespace rampart::logstore
