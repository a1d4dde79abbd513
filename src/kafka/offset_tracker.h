// OffsetTracker: which offsets of each partition may be committed.
//
// The dispatcher begins every message it hands out, in the order the partition delivers
// them; a message is finished when its handler is done with it, which for a login is when
// the log service has accepted the batch holding its record, on whatever thread and in
// whatever order that happens. Per partition, the committable offset is one past the last
// marked message of the finished prefix: nothing is committed past a message still in hand.
//
// Thread-safe. Partition records live as long as the tracker, so a finish that arrives
// after its partition was revoked (and maybe assigned again) only finds nothing to do, or
// finishes a redelivered copy whose record the service already holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "kafka/message.h"

namespace rampart::kafka {

// Wakes a thread that waits for the messages in hand of some partitions to be finished
// (OffsetTracker::WaitFinished). Finishing threads pay one atomic load while nobody waits.
class FinishSignal {
 public:
  // Called by a partition whose last message in hand was just finished.
  void Notify();

 private:
  friend class OffsetTracker;
  std::atomic<int> waiters_{0};
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class PartitionOffsets {
 public:
  using Clock = std::chrono::steady_clock;

  // `signal`, if set, is notified each time no message is left in hand; it must outlive this.
  explicit PartitionOffsets(FinishSignal* signal = nullptr) : signal_(signal) {}

  // Notes `offset` as handed out. REQUIRES: offsets after the last Reset are increasing.
  void Begin(int64_t offset, Clock::time_point now = Clock::now());
  void Begin(std::span<const int64_t> offsets, Clock::time_point now);
  // Notes `offset` as done; `mark` lets the commit pass it. Unknown offsets are ignored.
  void Finish(int64_t offset, bool mark);
  void Finish(std::span<const int64_t> offsets, bool mark);
  // Forgets every message in hand (the partition was revoked or is assigned anew).
  void Reset();

  // The offset to commit, and whether it moved since the last TakeCommittable; -1 before
  // any marked message was finished.
  struct Committable {
    int64_t offset = -1;
    bool changed = false;
  };
  Committable TakeCommittable();
  int64_t committable() const;

  std::size_t unfinished() const;
  // When the oldest message still in hand was begun; false when none is.
  bool OldestBegun(Clock::time_point& out) const;

 private:
  struct Entry {
    int64_t offset;
    Clock::time_point begun;
    bool done = false;
    bool mark = false;
  };
  void FinishLocked(int64_t offset, bool mark) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void PopFinishedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  FinishSignal* const signal_;
  mutable base::Mutex mu_;
  // Offsets increasing; the front, if any, is not done (PopFinishedLocked).
  std::deque<Entry> window_ GUARDED_BY(mu_);
  std::size_t done_in_window_ GUARDED_BY(mu_) = 0;
  int64_t committable_ GUARDED_BY(mu_) = -1;
  bool changed_ GUARDED_BY(mu_) = false;
};

class OffsetTracker {
 public:
  // The record of one partition, made on first use; the pointer stays valid as long as the
  // tracker.
  PartitionOffsets& Partition(const std::string& topic, int32_t partition);

  // Calls `f` for each partition whose committable offset moved since the last call.
  void ForEachChanged(const std::function<void(const std::string&, int32_t, int64_t)>& f);

  // Messages in hand over all partitions, and how long ago the oldest of them was begun.
  struct Backlog {
    std::size_t unfinished = 0;
    std::chrono::milliseconds oldest_age{0};
  };
  Backlog Pending() const;

  // Messages in hand in the given partitions (0 for unknown ones).
  std::size_t Unfinished(const std::vector<std::pair<std::string, int32_t>>& partitions) const;

  // Blocks until no message of `partitions` is in hand, `deadline` passes, or StopWaits has
  // been called. Returns true when none is in hand.
  bool WaitFinished(const std::vector<std::pair<std::string, int32_t>>& partitions,
                    std::chrono::steady_clock::time_point deadline);
  // Ends every WaitFinished now and later at once (the consumer stops).
  void StopWaits();

 private:
  FinishSignal signal_;  // before parts_: the partitions refer to it
  // Taken after the signal's lock (WaitFinished) and before a partition's own lock
  // (ForEachChanged, Pending and Unfinished hold both).
  mutable base::Mutex mu_ ACQUIRED_AFTER(signal_.mu_);
  std::map<std::pair<std::string, int32_t>, std::unique_ptr<PartitionOffsets>> parts_
      GUARDED_BY(mu_);
};

}  // namespace rampart::kafka
