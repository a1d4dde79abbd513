#include "rivet/util/bufferpool/buffer_pool.h"

#include <vector>

#include "base/mutex.h"

namespace rampart::rivet::bufferpool {
namespace {

// Idle buffers: a small per-thread cache in front of a shared list, so a
// request thread that encodes one reply after another never takes a lock.
constexpr size_t kLocalIdle = 4;
constexpr size_t kSharedIdle = 1024;
constexpr size_t kMaxKeptCapacity = 1 << 20;  // larger buffers are released

struct Shared {
  base::Mutex mu;
  std::vector<BufferPtr> idle GUARDED_BY(mu);
};

Shared& TheShared() {
  static Shared s;
  return s;
}

std::vector<BufferPtr>& Local() {
  thread_local std::vector<BufferPtr> local;
  return local;
}

}  // namespace

BufferPtr Get() {
  std::vector<BufferPtr>& local = Local();
  if (!local.empty()) {
    BufferPtr b = std::move(local.back());
    local.pop_back();
    return b;
  }
  Shared& s = TheShared();
  {
    base::MutexLock lock(s.mu);
    if (!s.idle.empty()) {
      BufferPtr b = std::move(s.idle.back());
      s.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<Buffer>();
}

void Put(BufferPtr b) {
  if (!b) return;
  if (b->Bytes().capacity() > kMaxKeptCapacity) return;
  b->Reset();
  std::vector<BufferPtr>& local = Local();
  if (local.size() < kLocalIdle) {
    local.push_back(std::move(b));
    return;
  }
  Shared& s = TheShared();
  base::MutexLock lock(s.mu);
  if (s.idle.size() < kSharedIdle) s.idle.push_back(std::move(b));
}

}  // namespace rampart::rivet::bufferpool
