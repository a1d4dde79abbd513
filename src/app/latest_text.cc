#include "app/latest_text.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <thread>

namespace rampart::app {
namespace {

constexpr std::size_t kWords = LatestText::kInlineBytes / 8;
constexpr uint32_t kSpilled = UINT32_MAX;  // the text is in Slot::long_text

std::atomic<uint64_t> next_id{1};

struct CachedSlot {
  uint64_t owner = 0;  // the LatestText's id_
  void* slot = nullptr;
};
thread_local CachedSlot cached;

// The bytes of `n` (1 to 7) at p as a word, in memory order, with zeros above; reads
// only those bytes.
uint64_t LoadTail(const char* p, std::size_t n) {
  auto load = [](const char* q, auto word) {
    std::memcpy(&word, q, sizeof(word));
    return static_cast<uint64_t>(word);
  };
  if (n >= 4) return load(p, uint32_t{}) | load(p + n - 4, uint32_t{}) << (8 * (n - 4));
  // 1 to 3 bytes: the first, the middle and the last cover them all.
  return load(p, uint8_t{}) | load(p + n / 2, uint8_t{}) << (8 * (n / 2)) |
         load(p + n - 1, uint8_t{}) << (8 * (n - 1));
}

// Copies a text of up to kInlineBytes into zeroed words, from loads of the text alone. A
// memcpy into the words and loads of them right after would stall: a load that spans
// several of the copy's stores cannot take its bytes from them, and waits until they
// have reached the cache.
void ToWords(std::string_view text, uint64_t (&words)[kWords]) {
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    std::size_t i = 0;
    for (; 8 * i + 8 <= n; ++i) std::memcpy(&words[i], text.data() + 8 * i, 8);
    if (8 * i < n) words[i] = LoadTail(text.data() + 8 * i, n - 8 * i);
  } else {
    std::memcpy(words, text.data(), n);
  }
}

}  // namespace

// Written by one thread only. `version` is odd while that thread writes; a reader that
// sees the same even version before and after its reads has a consistent copy.
struct alignas(64) LatestText::Slot {
  explicit Slot(std::thread::id t) : owner(t) {}

  const std::thread::id owner;
  std::atomic<uint64_t> version{0};
  std::atomic<uint64_t> order{0};  // 0: nothing set yet
  std::atomic<uint32_t> size{0};   // bytes in `words`, or kSpilled
  std::atomic<uint64_t> words[kWords] = {};

  std::mutex long_mu;
  std::string long_text;  // GUARDED_BY(long_mu); texts longer than the words hold
};

LatestText::LatestText() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

LatestText::~LatestText() = default;

LatestText::Slot& LatestText::SlotOfThisThread() {
  if (cached.owner == id_) return *static_cast<Slot*>(cached.slot);
  const std::thread::id me = std::this_thread::get_id();
  std::lock_guard lock(mu_);
  Slot* mine = nullptr;
  // A thread that used this object before (or an ended thread whose id it now bears)
  // takes its old slot back, so slots do not grow with threads that come and go.
  for (const auto& s : slots_) {
    if (s->owner == me) mine = s.get();
  }
  if (mine == nullptr) mine = slots_.emplace_back(std::make_unique<Slot>(me)).get();
  cached = {id_, mine};
  return *mine;
}

void LatestText::Set(uint64_t order, std::string_view text) {
  Slot& s = SlotOfThisThread();
  uint64_t buf[kWords] = {};
  uint32_t size = kSpilled;
  if (text.size() <= kInlineBytes) {
    size = static_cast<uint32_t>(text.size());
    ToWords(text, buf);
  } else {
    std::lock_guard lock(s.long_mu);
    s.long_text.assign(text);
  }
  const uint64_t v = s.version.load(std::memory_order_relaxed);
  s.version.store(v + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  s.order.store(order, std::memory_order_relaxed);
  s.size.store(size, std::memory_order_relaxed);
  const std::size_t used = size == kSpilled ? 0 : (size + 7) / 8;
  for (std::size_t i = 0; i < used; ++i) s.words[i].store(buf[i], std::memory_order_relaxed);
  s.version.store(v + 2, std::memory_order_release);
}

std::string LatestText::Get() const {
  std::lock_guard lock(mu_);
  uint64_t best_order = 0;
  std::string best;
  for (const auto& s : slots_) {
    uint64_t order, buf[kWords];
    uint32_t size;
    for (;;) {
      const uint64_t before = s->version.load(std::memory_order_acquire);
      order = s->order.load(std::memory_order_relaxed);
      size = s->size.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < kWords; ++i) buf[i] = s->words[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if ((before & 1) == 0 && s->version.load(std::memory_order_relaxed) == before) break;
      std::this_thread::yield();
    }
    if (order <= best_order) continue;
    best_order = order;
    if (size == kSpilled) {
      // Set() stores the long text before it publishes the order, so this is the text of
      // that order or of a later long one of the same thread.
      std::lock_guard long_lock(s->long_mu);
      best = s->long_text;
    } else {
      best.assign(reinterpret_cast<const char*>(buf), size);
    }
  }
  return best;
}

}  // namespace rampart::app
