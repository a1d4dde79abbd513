// LatestText: the text of the most recent of many threads' events, kept without a lock
// that the writing threads share.
//
// Each writing thread owns a slot and writes it under a sequence lock of its own (plain
// stores, no locked instruction, no cache line shared with the other writers). The event
// order comes from the caller: a number that grows with handling time across threads,
// such as the result of a shared counter's fetch_add. Get() reads every slot and gives
// the text of the highest order. So an event whose Set() starts after another's ended
// always replaces it; of events set at the same moment, the higher order is kept.
//
// Thread-safe: Set() from any threads (each writes its own slot), Get() from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rampart::app {

class LatestText {
 public:
  LatestText();
  ~LatestText();
  LatestText(const LatestText&) = delete;
  LatestText& operator=(const LatestText&) = delete;

  // Records `text` for the event numbered `order` (> 0). Lock-free for texts of up to
  // kInlineBytes; a longer text takes a lock only this thread and Get() use.
  void Set(uint64_t order, std::string_view text);

  // The text set with the highest order so far; "" before any.
  std::string Get() const;

  static constexpr std::size_t kInlineBytes = 32;

 private:
  struct Slot;
  Slot& SlotOfThisThread();

  const uint64_t id_;  // tells this object's slots from those of objects before it
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // GUARDED_BY(mu_); a slot lives as long as this
};

}  // namespace rampart::app
