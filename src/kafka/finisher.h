// Finisher: a thread that releases, in rounds, the pointers that handler threads hand
// back, so that the thread handing work out does not spend its time on them.
//
// The runner's handled messages come back here to be freed. Kept because freeing takes
// the allocator lock that librdkafka's broker thread holds while it allocates messages:
// one thread freeing in rounds meets it rarely, many handler threads would queue on it.
//
// A round releases everything queued. Between rounds the thread waits: briefly while
// pointers keep coming, longer and longer (up to kMaxWait) while none do, so that an
// idle consumer costs a few wake-ups a second and the handler threads never have to
// wake it. The queue is sized to hold what a busy stream hands back meanwhile; when it
// is full, the handler thread releases its pointer itself.
//
// Thread-safe: TryPush from any threads; Finish and Flush from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "kafka/deferred_free.h"

namespace rampart::kafka {

class Finisher {
 public:
  static constexpr std::chrono::microseconds kMinWait{200};
  static constexpr std::chrono::milliseconds kMaxWait{50};

  // Starts the thread (named `thread_name`). `release` runs for each pushed pointer, on
  // it or in Finish(); `discard` for each one pushed after Finish(), in the destructor.
  // At most `capacity` pointers wait for a round.
  Finisher(std::function<void(void*)> release, std::function<void(void*)> discard,
           const char* thread_name, std::size_t capacity = 32768);
  // Stops the thread, then discards what is still queued.
  ~Finisher();
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // False when the queue is full; the caller then releases `p` itself.
  bool TryPush(void* p) { return queue_.TryPush(p); }

  // Stops the thread and releases what is queued by now. Pointers pushed later are only
  // discarded, by the destructor. Only the first call does this; later ones return at once.
  void Finish();

  // Releases what is queued now, on the calling thread, without waiting for the next
  // round; nothing after Finish().
  void Flush();

 private:
  void Loop(const char* thread_name);
  void StopLocked() EXCLUSIVE_LOCKS_REQUIRED(stop_mu_);

  const std::function<void(void*)> release_;
  const std::function<void(void*)> discard_;
  DeferredFree queue_;

  // Serialises Finish() and the destructor around join(); taken before mu_.
  base::Mutex stop_mu_ ACQUIRED_BEFORE(mu_);
  bool finished_ GUARDED_BY(stop_mu_) = false;

  base::Mutex mu_;  // For the waits between rounds.
  base::CondVar cv_;
  std::atomic<bool> stopping_{false};  // Set under mu_, read without it.

  std::thread thread_;
};

}  // namespace rampart::kafka
