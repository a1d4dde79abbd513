#include "logstore/producer.h"

#include <pthread.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>

#include "base/cpu_relax.h"
#include "logstore/client.h"
#include "logstore/errors.h"
#include "logstore/log_group.h"
#include "logstore/logstore.h"

namespace rampart::logstore {

namespace {

using Clock = std::chrono::steady_clock;

struct KeyView {
  std::string_view logstore, topic, source;
};

struct BatchKey {
  std::string logstore, topic, source;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyView& k) const {
    std::size_t h = std::hash<std::string_view>{}(k.logstore);
    h = h * 31 + std::hash<std::string_view>{}(k.topic);
    return h * 31 + std::hash<std::string_view>{}(k.source);
  }
  std::size_t operator()(const BatchKey& k) const {
    return (*this)(KeyView{k.logstore, k.topic, k.source});
  }
};

struct KeyEq {
  using is_transparent = void;
  static KeyView View(const KeyView& k) { return k; }
  static KeyView View(const BatchKey& k) { return {k.logstore, k.topic, k.source}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    KeyView x = View(a), y = View(b);
    return x.logstore == y.logstore && x.topic == y.topic && x.source == y.source;
  }
};

struct Attempt {
  int http_status = 0;
  std::string error;
};

// One batch: encoded Logs of one key; later its compressed wire body.
struct Batch {
  BatchKey key;
  // Before Seal: the encoded Logs, its first `encoded` bytes, then zeros claimed ahead of
  // them (ClaimAhead). After: the LZ4 block.
  std::string body;
  std::size_t encoded = 0;
  std::size_t raw_size = 0;  // LogGroup bytes before compression, once sealed
  bool sealed = false;
  int count = 0;
  int64_t memory = 0;     // bytes counted against the budget
  Clock::time_point created;
  Clock::time_point next_try;
  int attempts = 0;
  std::vector<Attempt> attempt_log;
};

using BatchPtr = std::unique_ptr<Batch>;

struct RetryLater {
  bool operator()(const Batch* a, const Batch* b) const { return a->next_try > b->next_try; }
};

// The lane lock: held only for short steps (copying one record into a batch, opening a
// batch, moving batches out), so a waiter spins, then yields. Its release is a plain store;
// a mutex's release is an atomic read-modify-write, which first waits until the record's
// stores into the batch have completed (see ClaimAhead for why those can be slow).
class SpinLock {
 public:
  void lock() {
    while (locked_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 64) {
          CpuRelax();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

#if defined(__x86_64__)
// Whether the CPU has CLFLUSHOPT (CPUID leaf 7, EBX bit 23); read once at start.
const bool kHasClflushOpt = [] {
  unsigned eax, ebx, ecx, edx;
  return __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && (ebx & bit_CLFLUSHOPT) != 0;
}();
#endif

// A sender compresses a batch, so the raw buffer's lines are in its core's cache when the
// buffer goes back to the pool, and a handler thread on another core soon writes its next
// records there: each of those stores would wait for this core to give its line up. The
// sender drops the lines from every cache instead, off the handlers' path. Only a hint:
// the memory is unchanged, and where the CPU lacks CLFLUSHOPT nothing is done.
inline void EvictFromCaches(const char* p, std::size_t n) {
#if defined(__x86_64__)
  if (!kHasClflushOpt) return;
  for (std::size_t i = 0; i < n; i += 64) asm volatile("clflushopt %0" : : "m"(p[i]));
#else
  (void)p;
  (void)n;
#endif
}

// A record's copy into the open batch writes lines that come from memory (EvictFromCaches)
// or from another core's cache. A store to such a line waits for it, and the stores after
// it wait in turn. So the batch claims its buffer a little ahead of the records, a chunk
// at a time, by writing zeros there: one burst of stores whose misses overlap, and the
// records' own stores then find their lines in this core's cache.
constexpr std::size_t kClaimChunk = 1024;

// Before a record that ends at `end`: makes the body reach at least a chunk past `end`,
// growing it by whole chunks within its capacity. Only a record that does not fit in the
// capacity grows the buffer (to the record's end).
inline void ClaimAhead(Batch& b, std::size_t end) {
  if (end + kClaimChunk <= b.body.size()) return;
  const std::size_t want = (end + 2 * kClaimChunk - 1) / kClaimChunk * kClaimChunk;
  b.body.resize(std::max(end, std::min(want, b.body.capacity())));
}

// Aligned so that lanes of different threads never share a cache line.
struct alignas(64) Lane {
  SpinLock mu;
  std::unordered_map<BatchKey, BatchPtr, KeyHash, KeyEq> open;  // guarded by mu
  Batch* last = nullptr;  // the batch written last, one of `open`, or null; guarded by mu
  // Budget bytes this lane has reserved and not yet handed to a record: records take memory
  // from here, so the shared counter is touched once per chunk, not once per record.
  int64_t credit = 0;  // guarded by mu
};

// Recycles the raw batch buffers: a fresh 512 KiB buffer per batch would cost an mmap, page
// faults and an munmap each time, and those stall every thread of the process.
class BufferPool {
 public:
  BufferPool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}
  // Never waits: when another thread holds the pool, a new buffer is made.
  std::string Take() {
    if (std::unique_lock lock(mu_, std::try_to_lock); lock.owns_lock()) {
      if (!free_.empty()) {
        std::string b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    std::string b;
    b.reserve(capacity_);
    return b;
  }
  void Give(std::string b) {
    if (b.capacity() < capacity_ || b.capacity() > 2 * capacity_) return;  // odd sizes are freed
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  const std::size_t capacity_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<std::string> free_;  // guarded by mu_
};

// The thread's lane: threads are spread over lanes in the order they first send.
std::size_t LaneOfThisThread(std::size_t lanes) {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % lanes;
}

}  // namespace

class Producer::Impl {
 public:
  Impl(LogProject& project, ProducerConfig config)
      : project_(project),
        config_(std::move(config)),
        lanes_(static_cast<std::size_t>(std::max(1, config_.batch_lanes))),
        pool_(static_cast<std::size_t>(config_.max_batch_size) + 64 * 1024, lanes_.size() + 2),
        credit_chunk_(std::clamp<int64_t>(config_.total_size_bytes / 64, 1, 64 * 1024)) {
    for (int i = 0; i < std::max(1, config_.max_io_workers); ++i) {
      senders_.emplace_back([this] { SenderLoop(); });
    }
    timer_ = std::thread([this] { TimerLoop(); });
  }

  ~Impl() {
    Close();
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    WakeSenders(true);
    timer_cv_.notify_all();
    for (auto& t : senders_) t.join();
    timer_.join();
    while (!retry_.empty()) {
      delete retry_.top();
      retry_.pop();
    }
  }

  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, std::string_view contents) {
    if (closed_.load(std::memory_order_acquire)) return Status::FailedPrecondition(kProducerClosedText);
    const internal::LogLength length = internal::MeasureLog(time, contents.size());
    const auto need = static_cast<int64_t>(length.total);
    if (need > config_.total_size_bytes) return Status::InvalidArgument(kRecordTooLargeText);
    Lane& lane = lanes_[LaneOfThisThread(lanes_.size())];
    std::unique_lock lock(lane.mu);
    if (lane.credit < need) {
      // Reserve outside the lane lock: the wait may be long and the timer needs the lane.
      lock.unlock();
      const int64_t chunk = std::max(need, credit_chunk_);
      RETURN_IF_ERROR(Reserve(chunk));
      lock.lock();
      lane.credit += chunk;
    }
    lane.credit -= need;
    BatchPtr full;
    {
      if (closed_.load(std::memory_order_acquire)) {
        Release(lane.credit + need);
        lane.credit = 0;
        return Status::FailedPrecondition(kProducerClosedText);
      }
      const KeyView key{logstore, topic, source};
      // A thread mostly writes one logstore, topic and source: try the lane's last batch
      // before hashing the key.
      Batch* b = lane.last;
      if (b == nullptr || !KeyEq{}(key, b->key)) {
        auto it = lane.open.find(key);
        if (it == lane.open.end()) {
          auto batch = std::make_unique<Batch>();
          batch->key = BatchKey{std::string(logstore), std::string(topic), std::string(source)};
          batch->created = Clock::now();
          batch->body = pool_.Take();
          in_flight_.fetch_add(1, std::memory_order_relaxed);
          it = lane.open.emplace(batch->key, std::move(batch)).first;
        }
        b = it->second.get();
        lane.last = b;
      }
      // The pairs are already in wire form: framed as a Log and copied in one piece.
      const std::size_t end = b->encoded + length.total;
      ClaimAhead(*b, end);
      internal::PutLog(b->body.data() + b->encoded, time, contents, length);
      b->encoded = end;
      b->memory += need;
      ++b->count;
      if (static_cast<int64_t>(b->encoded) >= config_.max_batch_size ||
          b->count >= config_.max_batch_count) {
        auto it = lane.open.find(key);
        full = std::move(it->second);
        lane.open.erase(it);
        lane.last = nullptr;
      }
    }
    lock.unlock();
    if (full) Enqueue(std::move(full));
    return Status::Ok();
  }

  void Close() {
    std::call_once(close_once_, [this] { CloseOnce(); });
  }

  ProducerStats Stats() const {
    ProducerStats s;
    s.records_sent = records_sent_.load();
    s.batches_sent = batches_sent_.load();
    s.records_given_up = records_given_up_.load();
    s.batches_given_up = batches_given_up_.load();
    s.attempts = attempts_.load();
    s.raw_bytes_sent = raw_bytes_sent_.load();
    s.wire_bytes_sent = wire_bytes_sent_.load();
    s.bytes_in_use = used_.load();
    s.batches_waiting_retry = retry_count_.load();
    return s;
  }

 private:
  Status Reserve(int64_t need) {
    if (TryReserve(need)) return Status::Ok();
    auto deadline = Clock::now() + config_.max_block;
    std::unique_lock lock(mem_mu_);
    ++mem_waiters_;
    bool ok = mem_cv_.wait_until(lock, deadline, [&] { return TryReserve(need); });
    --mem_waiters_;
    if (!ok) {
      return Status::ResourceExhausted(fmt::format(kProducerNoMemoryFmt, config_.max_block.count()));
    }
    return Status::Ok();
  }

  bool TryReserve(int64_t need) {
    int64_t cur = used_.load(std::memory_order_relaxed);
    while (cur + need <= config_.total_size_bytes) {
      if (used_.compare_exchange_weak(cur, cur + need, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  void Release(int64_t n) {
    used_.fetch_sub(n, std::memory_order_acq_rel);
    std::lock_guard lock(mem_mu_);
    if (mem_waiters_ > 0) mem_cv_.notify_all();
  }

  void WakeSenders(bool all) {
    ready_seq_.fetch_add(1, std::memory_order_release);
    if (all) {
      ready_seq_.notify_all();
    } else {
      ready_seq_.notify_one();
    }
  }

  void Enqueue(BatchPtr b) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(b));
    }
    WakeSenders(false);
  }

  // Closes the LogGroup and compresses it; from then on only the (exact-size) wire body is
  // kept and the raw buffer goes back to the pool.
  void Seal(Batch& b) {
    b.body.resize(b.encoded);  // drops the claimed zeros
    internal::AppendGroupTail(b.body, b.key.topic, b.key.source);
    b.raw_size = b.body.size();
    // Not a std::string: resizing one would write (and make resident) every byte of the bound,
    // while compressible batches touch only the first few KiB of it.
    thread_local std::unique_ptr<char[]> scratch;
    thread_local std::size_t scratch_size = 0;
    auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(b.raw_size)));
    if (scratch_size < bound) {
      scratch.reset(new char[bound]);
      scratch_size = bound;
    }
    int n = LZ4_compress_default(b.body.data(), scratch.get(), static_cast<int>(b.raw_size),
                                 static_cast<int>(scratch_size));
    EvictFromCaches(b.body.data(), b.raw_size);
    pool_.Give(std::move(b.body));
    b.body.assign(scratch.get(), static_cast<std::size_t>(std::max(n, 0)));
    b.sealed = true;
  }

  void SenderLoop() {
    pthread_setname_np(pthread_self(), "sls-sender");
    while (true) {
      BatchPtr b;
      {
        std::unique_lock lock(mu_);
        while (!stop_ && ready_.empty()) {
          // Read under mu_: a batch queued after the check bumps it after this read.
          const uint32_t seen = ready_seq_.load(std::memory_order_relaxed);
          lock.unlock();
          ready_seq_.wait(seen, std::memory_order_acquire);
          lock.lock();
        }
        if (ready_.empty()) return;
        b = std::move(ready_.front());
        ready_.pop_front();
      }
      if (!b->sealed) Seal(*b);
      attempts_.fetch_add(1, std::memory_order_relaxed);
      LogProject::PutResult r = project_.PutLogs(b->key.logstore, b->body, b->raw_size);
      if (r.ok) {
        records_sent_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
        batches_sent_.fetch_add(1, std::memory_order_relaxed);
        raw_bytes_sent_.fetch_add(b->raw_size, std::memory_order_relaxed);
        wire_bytes_sent_.fetch_add(b->body.size(), std::memory_order_relaxed);
        Finish(std::move(b));
      } else {
        Failed(std::move(b), r.error);
      }
    }
  }

  void Failed(BatchPtr b, const ServiceError& error) {
    ++b->attempts;
    if (static_cast<int>(b->attempt_log.size()) >= config_.max_reserved_attempts &&
        !b->attempt_log.empty()) {
      b->attempt_log.erase(b->attempt_log.begin());
    }
    b->attempt_log.push_back(Attempt{error.http_status, error.Text()});
    const auto& no_retry = config_.no_retry_status_codes;
    bool retriable = std::find(no_retry.begin(), no_retry.end(), error.http_status) == no_retry.end();
    if (!retriable || b->attempts > config_.retries) {
      GiveUp(std::move(b));
      return;
    }
    auto backoff = config_.base_retry_backoff * (int64_t{1} << std::min(b->attempts - 1, 30));
    backoff = std::min(backoff, config_.max_retry_backoff);
    b->next_try = Clock::now() + backoff;
    {
      std::unique_lock lock(mu_);
      if (abandoned_) {
        // Close() has given up waiting: nobody would retry it.
        lock.unlock();
        GiveUp(std::move(b));
        return;
      }
      retry_.push(b.release());
      retry_count_.store(retry_.size());
    }
    timer_cv_.notify_one();
  }

  void GiveUp(BatchPtr b) {
    const std::string last = b->attempt_log.empty() ? "not sent" : b->attempt_log.back().error;
    GetLogger()->Errorf(kGiveUpFmt, b->count, b->key.logstore, b->key.topic, b->attempts, last);
    records_given_up_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
    batches_given_up_.fetch_add(1, std::memory_order_relaxed);
    Finish(std::move(b));
  }

  void Finish(BatchPtr b) {
    Release(b->memory);
    b.reset();
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mu_);
      done_cv_.notify_all();
    }
  }

  // Moves open batches older than the linger time (all of them when `all`) to the send queue.
  void FlushOpen(bool all) {
    auto now = Clock::now();
    std::vector<BatchPtr> due;
    for (Lane& lane : lanes_) {
      std::lock_guard lock(lane.mu);
      for (auto it = lane.open.begin(); it != lane.open.end();) {
        if (all || now - it->second->created >= config_.linger) {
          if (lane.last == it->second.get()) lane.last = nullptr;
          due.push_back(std::move(it->second));
          it = lane.open.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& b : due) Enqueue(std::move(b));
  }

  void TimerLoop() {
    pthread_setname_np(pthread_self(), "sls-timer");
    auto tick = std::clamp<std::chrono::milliseconds>(config_.linger / 4, std::chrono::milliseconds(5),
                                                      std::chrono::milliseconds(100));
    std::unique_lock lock(mu_);
    while (!stop_) {
      auto wake = Clock::now() + tick;
      if (!retry_.empty()) wake = std::min(wake, retry_.top()->next_try);
      timer_cv_.wait_until(lock, wake);
      if (stop_) break;
      auto now = Clock::now();
      bool moved = false;
      while (!retry_.empty() && retry_.top()->next_try <= now) {
        ready_.emplace_back(retry_.top());
        retry_.pop();
        moved = true;
      }
      retry_count_.store(retry_.size());
      if (moved) WakeSenders(true);
      lock.unlock();
      FlushOpen(false);
      lock.lock();
    }
  }

  void CloseOnce() {
    closed_.store(true, std::memory_order_release);
    FlushOpen(true);
    for (Lane& lane : lanes_) {
      std::lock_guard lock(lane.mu);
      Release(lane.credit);
      lane.credit = 0;
    }
    std::unique_lock lock(mu_);
    bool all_done = done_cv_.wait_for(lock, config_.close_timeout, [&] {
      return in_flight_.load(std::memory_order_acquire) == 0;
    });
    if (all_done) return;
    // What is still queued now is given up; batches being sent finish their request.
    abandoned_ = true;
    std::vector<BatchPtr> left;
    for (auto& b : ready_) left.push_back(std::move(b));
    ready_.clear();
    while (!retry_.empty()) {
      left.emplace_back(retry_.top());
      retry_.pop();
    }
    retry_count_.store(0);
    lock.unlock();
    int64_t records = 0;
    for (auto& b : left) records += b->count;
    GetLogger()->Errorf(kCloseTimeoutFmt, records, left.size(), config_.close_timeout.count());
    for (auto& b : left) GiveUp(std::move(b));
  }

  LogProject& project_;
  const ProducerConfig config_;
  std::vector<Lane> lanes_;
  BufferPool pool_;
  const int64_t credit_chunk_;  // bytes a lane reserves at a time

  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> in_flight_{0};  // batches created and not yet sent or given up
  std::mutex mem_mu_;
  std::condition_variable mem_cv_;
  int mem_waiters_ = 0;  // guarded by mem_mu_

  std::mutex mu_;
  // Bumped whenever ready_ gains batches; idle senders wait on it. Not a condition
  // variable: signalling one takes its internal lock, which senders going to sleep hold,
  // so an inserting thread that queues a full batch would wait for them.
  std::atomic<uint32_t> ready_seq_{0};
  std::condition_variable timer_cv_;
  std::condition_variable done_cv_;
  std::deque<BatchPtr> ready_;                                           // guarded by mu_
  std::priority_queue<Batch*, std::vector<Batch*>, RetryLater> retry_;  // owned; guarded by mu_
  bool stop_ = false;                                                    // guarded by mu_
  bool abandoned_ = false;  // Close() timed out; guarded by mu_
  std::atomic<uint64_t> retry_count_{0};  // retry_.size(), readable without mu_

  std::atomic<uint64_t> records_sent_{0}, batches_sent_{0}, records_given_up_{0},
      batches_given_up_{0}, attempts_{0}, raw_bytes_sent_{0}, wire_bytes_sent_{0};

  // Last: the threads use everything above.
  std::vector<std::thread> senders_;
  std::thread timer_;
};

Producer::Producer(LogProject& project, ProducerConfig config)
    : impl_(std::make_unique<Impl>(project, std::move(config))) {}
Producer::~Producer() = default;

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, const RecordContents& contents) {
  return impl_->Send(logstore, topic, source, time, contents.wire());
}

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, std::span<const Content> contents) {
  thread_local RecordContents encoded;
  encoded.Clear();
  for (const Content& c : contents) encoded.Add(c.key, c.value);
  return impl_->Send(logstore, topic, source, time, encoded.wire());
}

void Producer::Close() { impl_->Close(); }

ProducerStats Producer::Stats() const { return impl_->Stats(); }

}  // namespace rampart::logstore
