#include "rivet/message_pool.h"

#include <atomic>
#include <vector>

#include "base/mutex.h"
#include "rivet/codec.h"
#include "rivet/codec/proto/header.h"

namespace rampart::rivet {
namespace {

// Idle messages: a small lock-free cache per thread in front of bounded
// stacks behind mutexes, split into shards by thread so that readers and
// request threads rarely meet on one lock.
constexpr size_t kLocalIdle = 16;
constexpr size_t kShards = 8;
constexpr size_t kIdlePerShard = 512;
// Bodies larger than this are released rather than kept in idle messages.
constexpr size_t kMaxKeptBody = 64 * 1024;

struct Shard {
  base::Mutex mu;
  std::vector<MessagePtr> idle GUARDED_BY(mu);
};

Shard* Shards() {
  static Shard shards[kShards];
  return shards;
}

size_t MyShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return index;
}

std::vector<MessagePtr>& Local() {
  thread_local std::vector<MessagePtr> local;
  return local;
}

MessagePtr TakeIdle(Shard& s, bool wait) {
  if (wait) {
    s.mu.Lock();
  } else if (!s.mu.TryLock()) {
    return nullptr;
  }
  MessagePtr m;
  if (!s.idle.empty()) {
    m = std::move(s.idle.back());
    s.idle.pop_back();
  }
  s.mu.Unlock();
  return m;
}

}  // namespace

MessagePtr GetMessage() {
  std::vector<MessagePtr>& local = Local();
  if (!local.empty()) {
    MessagePtr m = std::move(local.back());
    local.pop_back();
    return m;
  }
  // Own shard first; then the others, since messages taken by a reader are
  // often put back by request threads.
  const size_t mine = MyShard();
  for (size_t i = 0; i < kShards; ++i) {
    if (MessagePtr m = TakeIdle(Shards()[(mine + i) % kShards], i == 0)) return m;
  }
  return GetCodec().NewMessage();
}

void PutMessage(MessagePtr m) {
  if (!m) return;
  m->Reset();
  if (m->Data().capacity() > kMaxKeptBody) std::string().swap(m->Data());
  std::vector<MessagePtr>& local = Local();
  if (local.size() < kLocalIdle) {
    if (local.capacity() < kLocalIdle) local.reserve(kLocalIdle);
    local.push_back(std::move(m));
    return;
  }
  Shard& s = Shards()[MyShard()];
  base::MutexLock lock(s.mu);
  if (s.idle.size() < kIdlePerShard) s.idle.push_back(std::move(m));
}

MessagePtr CloneMessage(const Message& source) {
  MessagePtr m = GetMessage();
  // Same values as a new Clone() of the source header, taken in place by the
  // pooled header object.
  m->header().CopyFrom(source.header());
  return m;
}

}  // namespace rampart::rivet
