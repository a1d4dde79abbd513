/*
 * Keeps, for each partition, a window of offsets handed out, and derives from it the offset that
 * may be committed. Begin appends to the window, Finish flags entries in whatever order they
 * complete, and once the front entry is done the finished run at the front is popped and the
 * committable offset moves with it. The tracker owns one such record per topic and partition,
 * reports moved offsets to a callback, and lets a thread sleep until chosen partitions have
 * nothing in hand. Locks nest in one order: the signal's, the tracker's, then a partition's.
 */
#include "kafka/offset_tracker.h"

#include <algorithm>

namespace rampart::kafka {

void Ack::Finish() const {
  if (partition != nullptr) partition->Finish(offset, true);
}

// The pointer must really be a PartitionOffsets, since the cast back from void* is unchecked; null
// makes the call do nothing.
void Ack::FinishAll(void* partition, std::span<const int64_t> offsets) {
  if (partition != nullptr) static_cast<PartitionOffsets*>(partition)->Finish(offsets, true);
}

void PartitionOffsets::Begin(int64_t offset, Clock::time_point now) {
  base::MutexLock lock(mu_);
  window_.push_back(Entry{offset, now});
}

void PartitionOffsets::Begin(std::span<const int64_t> offsets, Clock::time_point now) {
  base::MutexLock lock(mu_);
  for (int64_t offset : offsets) window_.push_back(Entry{offset, now});
}

void PartitionOffsets::Finish(int64_t offset, bool mark) {
  bool none_left;
  {
    base::MutexLock lock(mu_);
    FinishLocked(offset, mark);
    none_left = window_.empty();
  }
  // Outside mu_: the waiter reads the partitions while holding the signal's lock.
  if (none_left && signal_ != nullptr) signal_->Notify();
}

void PartitionOffsets::Finish(std::span<const int64_t> offsets, bool mark) {
  bool none_left;
  {
    base::MutexLock lock(mu_);
    for (int64_t offset : offsets) FinishLocked(offset, mark);
    none_left = window_.empty();
  }
  if (none_left && signal_ != nullptr) signal_->Notify();
}

void PartitionOffsets::FinishLocked(int64_t offset, bool mark) {
  // An offset below the front is not in the window. Returning here also keeps the subtraction
  // below from going negative, which would wrap in the cast to size_t.
  if (window_.empty() || offset < window_.front().offset) return;
  // Offsets are mostly consecutive: try the position they would have then.
  auto it = window_.begin();
  // With 10, 11, 12 in the window, finishing 12 guesses index 2 and hits. With 5, 9, 20, finishing
  // 9 guesses index 4, past the end, and the binary search finds index 1.
  const auto guess = static_cast<std::size_t>(offset - window_.front().offset);
  if (guess < window_.size() && window_[guess].offset == offset) {
    it += static_cast<std::ptrdiff_t>(guess);
  } else {
    it = std::lower_bound(window_.begin(), window_.end(), offset,
                          [](const Entry& e, int64_t o) { return e.offset < o; });
  }
  if (it == window_.end() || it->offset != offset || it->done) return;
  it->done = true;
  it->mark = mark;
  ++done_in_window_;
  // Only finishing the front releases anything: with 10, 11, 12 begun, finishing 12 and 11 just
  // sets flags, and finishing 10 then pops all three and leaves 13 committable.
  if (it == window_.begin()) PopFinishedLocked();
}

void PartitionOffsets::PopFinishedLocked() {
  while (!window_.empty() && window_.front().done) {
    --done_in_window_;
    // An unmarked entry leaves the window without moving the offset, yet a marked one behind it
    // moves the offset past both.
    if (window_.front().mark) {
      committable_ = window_.front().offset + 1;
      changed_ = true;
    }
    window_.pop_front();
  }
}

void PartitionOffsets::Reset() {
  base::MutexLock lock(mu_);
  window_.clear();
  done_in_window_ = 0;
  committable_ = -1;
  changed_ = false;
}

PartitionOffsets::Committable PartitionOffsets::TakeCommittable() {
  base::MutexLock lock(mu_);
  Committable c{committable_, changed_};
  changed_ = false;
  return c;
}

int64_t PartitionOffsets::committable() const {
  base::MutexLock lock(mu_);
  return committable_;
}

std::size_t PartitionOffsets::unfinished() const {
  base::MutexLock lock(mu_);
  return window_.size() - done_in_window_;
}

bool PartitionOffsets::OldestBegun(Clock::time_point& out) const {
  base::MutexLock lock(mu_);
  if (window_.empty()) return false;
  out = window_.front().begun;  // the front is never done: finished fronts are popped
  return true;
}

PartitionOffsets& OffsetTracker::Partition(const std::string& topic, int32_t partition) {
  base::MutexLock lock(mu_);
  auto& slot = parts_[{topic, partition}];
  if (slot == nullptr) slot = std::make_unique<PartitionOffsets>(&signal_);
  return *slot;
}

void OffsetTracker::ForEachChanged(
    const std::function<void(const std::string&, int32_t, int64_t)>& f) {
  base::MutexLock lock(mu_);
  for (auto& [key, part] : parts_) {
    PartitionOffsets::Committable c = part->TakeCommittable();
    // The callback runs with mu_ held, so it must not call back into this tracker.
    if (c.changed && c.offset >= 0) f(key.first, key.second, c.offset);
  }
}

OffsetTracker::Backlog OffsetTracker::Pending() const {
  const auto now = PartitionOffsets::Clock::now();
  Backlog b;
  base::MutexLock lock(mu_);
  for (const auto& [key, part] : parts_) {
    b.unfinished += part->unfinished();
    PartitionOffsets::Clock::time_point begun;
    if (part->OldestBegun(begun)) {
      b.oldest_age = std::max(b.oldest_age,
                              std::chrono::duration_cast<std::chrono::milliseconds>(now - begun));
    }
  }
  return b;
}

std::size_t OffsetTracker::Unfinished(
    const std::vector<std::pair<std::string, int32_t>>& partitions) const {
  base::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& key : partitions) {
    auto it = parts_.find(key);
    if (it != parts_.end()) n += it->second->unfinished();
  }
  return n;
}

void FinishSignal::Notify() {
  // A waiter counts itself before it reads the partitions, and reads them under their lock,
  // which the finishing thread took after emptying its partition: so either the waiter saw
  // the partition empty, or this load sees the waiter.
  if (waiters_.load() == 0) return;
  // A waiter holds mu_ from its check of the partitions until it sleeps, so taking mu_ here keeps
  // the signal from falling between the two and being lost.
  base::MutexLock lock(mu_);
  cv_.SignalAll();
}

bool OffsetTracker::WaitFinished(const std::vector<std::pair<std::string, int32_t>>& partitions,
                                 std::chrono::steady_clock::time_point deadline) {
  base::MutexLock lock(signal_.mu_);
  signal_.waiters_.fetch_add(1);
  bool finished = Unfinished(partitions) == 0;
  while (!finished && !signal_.stopped_ && signal_.cv_.WaitUntil(signal_.mu_, deadline)) {
    finished = Unfinished(partitions) == 0;
  }
  signal_.waiters_.fetch_sub(1);
  // The second look catches a last finish that came after the loop's check, as the deadline passed
  // or the waits were stopped.
  return finished || Unfinished(partitions) == 0;
}

void OffsetTracker::StopWaits() {
  base::MutexLock lock(signal_.mu_);
  signal_.stopped_ = true;
  signal_.cv_.SignalAll();
}

}  // namespace rampart::kafka
