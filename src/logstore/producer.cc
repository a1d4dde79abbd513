#include "logstore/producer.h"

#include <pthread.h>

#include <fmt/format.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <queue>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "logstore/client.h"
#include "logstore/errors.h"
#include "logstore/log_group.h"
#include "logstore/logstore.h"
#include "logstore/raw_buffer.h"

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

// One batch: encoded Logs of one key; once sealed, its compressed wire body.
struct Batch {
  BatchKey key;
  RawBuffer raw;     // the encoded Logs, until sealed
  std::string body;  // the compressed wire body, once sealed
  std::size_t raw_size = 0;  // LogGroup bytes before compression, once sealed
  bool sealed = false;
  int count = 0;
  int64_t memory = 0;  // bytes counted against the budget
  Clock::time_point created;
  Clock::time_point next_try;
  int attempts = 0;
  std::string last_error;
  std::vector<Delivery> deliveries;  // of the records that carry one
};

using BatchPtr = std::unique_ptr<Batch>;

struct RetryLater {
  bool operator()(const Batch* a, const Batch* b) const { return a->next_try > b->next_try; }
};

// Taken before the buffer pool's lock and the budget's (mem_mu_), never while either is held.
struct Lane {
  base::Mutex mu;
  std::unordered_map<BatchKey, BatchPtr, KeyHash, KeyEq> open GUARDED_BY(mu);
  Batch* last GUARDED_BY(mu) = nullptr;  // the batch written last, one of `open`, or null
  // Budget bytes this lane has reserved and not yet handed to a record, so that the shared
  // budget is taken once per chunk rather than once per record.
  int64_t credit GUARDED_BY(mu) = 0;
};

// Recycles the raw batch buffers: a fresh mapping per batch costs page faults.
class BufferPool {
 public:
  BufferPool(std::size_t capacity, std::size_t keep) : capacity_(capacity), keep_(keep) {}
  RawBuffer Take() {
    {
      base::MutexLock lock(mu_);
      if (!free_.empty()) {
        RawBuffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return RawBuffer(capacity_);
  }
  void Give(RawBuffer b) {
    if (b.capacity() < capacity_ || b.capacity() > 2 * capacity_) return;  // odd sizes are unmapped
    b.Clear();
    base::MutexLock lock(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  const std::size_t capacity_;
  const std::size_t keep_;
  base::Mutex mu_;  // taken last: nothing else is locked while it is held
  std::vector<RawBuffer> free_ GUARDED_BY(mu_);
};

// The thread's lane: threads are spread over lanes in the order they first send.
std::size_t LaneOfThisThread(std::size_t lanes) {
  static std::atomic<std::size_t> next{0};
  thread_local std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % lanes;
}

// What a failed PutLogs means, in the words an operator acts on.
std::string Meaning(const ServiceError& e) {
  const std::string& code = e.error_code;
  switch (e.http_status) {
    case 0:
      return "the log service cannot be reached";
    case 400:
      if (code == "RequestTimeExpired") return "the log service refuses the request time: check this host's clock";
      return "the log service calls the request malformed";
    case 401:
      return "the log service refuses the access key";
    case 403:
      if (code.find("Quota") != std::string::npos) return "the log service's write quota is exceeded";
      return "the log service denies the access key this project or logstore";
    case 404:
      if (code == "ProjectNotExist") {
        return "the project does not exist in the log service: create it, or correct sls.name and sls.endpoint";
      }
      return fmt::format("the logstore does not exist in the log service: create it with \"{}\"", kProvisionHint);
    case 413:
      return "the batch is larger than the log service takes";
    case 429:
      return "the log service asks us to send less";
    default:
      if (e.http_status >= 500) return "the log service fails or is unavailable";
      return "the log service refuses the request";
  }
}

std::string Answer(const ServiceError& e) {
  if (e.http_status == 0 && e.timed_out_after_s > 0) {
    return fmt::format("no answer: timed out after {} s: {}", e.timed_out_after_s, e.message);
  }
  if (e.http_status == 0) return fmt::format("no answer: {}", e.message);
  return fmt::format("HTTP {} {}: {}", e.http_status, e.error_code, e.message);
}

// Where the answer came from (or did not): " from http://host:port", "" when not known.
std::string From(const ServiceError& e) { return e.peer.empty() ? "" : " from " + e.peer; }

int64_t Seconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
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
      base::MutexLock lock(mu_);
      stop_ = true;
    }
    ready_cv_.SignalAll();
    timer_cv_.SignalAll();
    for (auto& t : senders_) t.join();
    timer_.join();
    while (!retry_.empty()) {
      delete retry_.top();
      retry_.pop();
    }
  }

  Status Send(std::string_view logstore, std::string_view topic, std::string_view source,
              uint32_t time, std::string_view contents, Delivery delivery) {
    if (closed_.load(std::memory_order_acquire)) return Status::FailedPrecondition(kProducerClosedText);
    const internal::LogLength length = internal::MeasureLog(time, contents.size());
    const auto need = static_cast<int64_t>(length.total);
    if (need > config_.total_size_bytes) return Status::InvalidArgument(kRecordTooLargeText);
    Lane& lane = lanes_[LaneOfThisThread(lanes_.size())];
    base::MutexLock lock(lane.mu);
    if (lane.credit < need) {
      // Reserved outside the lane lock: the wait may be long and the timer needs the lane.
      lock.Unlock();
      const int64_t chunk = std::max(need, credit_chunk_);  // credit_chunk_ <= the budget
      RETURN_IF_ERROR(Reserve(chunk));
      lock.Lock();
      lane.credit += chunk;
    }
    if (closed_.load(std::memory_order_acquire)) {
      Release(lane.credit);
      lane.credit = 0;
      return Status::FailedPrecondition(kProducerClosedText);
    }
    lane.credit -= need;
    const KeyView key{logstore, topic, source};
    // A thread mostly writes one logstore, topic and source: try the lane's last batch before
    // hashing the key.
    Batch* b = lane.last;
    if (b == nullptr || !KeyEq{}(key, b->key)) {
      auto it = lane.open.find(key);
      if (it == lane.open.end()) {
        auto batch = std::make_unique<Batch>();
        batch->key = BatchKey{std::string(logstore), std::string(topic), std::string(source)};
        batch->created = Clock::now();
        batch->raw = pool_.Take();
        in_flight_.fetch_add(1, std::memory_order_relaxed);
        it = lane.open.emplace(batch->key, std::move(batch)).first;
      }
      b = it->second.get();
      lane.last = b;
    }
    // The pairs are already in wire form: framed as a Log and copied in one piece.
    internal::PutLog(b->raw.Extend(length.total), time, contents, length);
    b->memory += need;
    ++b->count;
    if (delivery.done != nullptr) {
      if (b->deliveries.empty()) b->deliveries.reserve(256);
      b->deliveries.push_back(delivery);
    }
    BatchPtr full;
    if (static_cast<int64_t>(b->raw.size()) >= config_.max_batch_size ||
        b->count >= config_.max_batch_count) {
      auto it = lane.open.find(key);
      full = std::move(it->second);
      lane.open.erase(it);
      lane.last = nullptr;
    }
    lock.Unlock();
    if (full) Enqueue(std::move(full));
    return Status::Ok();
  }

  void Flush() { FlushOpen(true); }

  void Close() {
    std::call_once(close_once_, [this] { CloseOnce(); });
  }

  BudgetUse Budget() const {
    return BudgetUse{used_.load(std::memory_order_relaxed),
                     mem_waiters_.load(std::memory_order_relaxed) > 0};
  }

  ProducerStats Stats() {
    ProducerStats s;
    s.records_sent = records_sent_.load();
    s.batches_sent = batches_sent_.load();
    s.records_given_up = records_given_up_.load();
    s.batches_given_up = batches_given_up_.load();
    s.attempts = attempts_.load();
    s.raw_bytes_sent = raw_bytes_sent_.load();
    s.wire_bytes_sent = wire_bytes_sent_.load();
    s.bytes_in_use = used_.load();
    s.full = mem_waiters_.load() > 0;
    const auto now = Clock::now();
    Clock::time_point oldest = now;
    uint64_t open_records = 0;
    for (Lane& lane : lanes_) {
      base::MutexLock lock(lane.mu);
      for (const auto& [key, b] : lane.open) {
        open_records += static_cast<uint64_t>(b->count);
        oldest = std::min(oldest, b->created);
      }
    }
    {
      base::MutexLock lock(mu_);
      s.batches_waiting_retry = retry_.size();
      s.records_waiting = queued_records_ + open_records;
      if (!queued_since_.empty()) oldest = std::min(oldest, *queued_since_.begin());
      s.batches_given_up_by_cause = given_up_by_cause_;
    }
    s.oldest_waiting_age = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest);
    return s;
  }

  ProducerHealth Health() {
    ProducerHealth h;
    {
      base::MutexLock lock(report_mu_);
      if (failing_) {
        h.accepting = false;
        h.reason = failure_meaning_;
        h.http_status = failure_status_;
        h.error_code = failure_code_;
      }
    }
    if (h.accepting && mem_waiters_.load() > 0) {
      h.accepting = false;
      h.reason = "the producer's memory budget is full";
    }
    return h;
  }

 private:
  Status Reserve(int64_t need) {
    if (TryReserve(need)) return Status::Ok();
    base::MutexLock lock(mem_mu_);
    mem_waiters_.fetch_add(1);
    bool got = false;
    while (!closed_.load(std::memory_order_acquire) && !(got = TryReserve(need))) {
      mem_cv_.Wait(mem_mu_);
    }
    mem_waiters_.fetch_sub(1);
    if (!got) return Status::FailedPrecondition(kProducerClosedText);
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
    if (n == 0) return;
    used_.fetch_sub(n, std::memory_order_acq_rel);
    if (mem_waiters_.load() > 0) {
      base::MutexLock lock(mem_mu_);
      mem_cv_.SignalAll();
    }
  }

  void Enqueue(BatchPtr b) {
    {
      base::MutexLock lock(mu_);
      queued_records_ += static_cast<uint64_t>(b->count);
      queued_since_.insert(b->created);
      ready_.push_back(std::move(b));
    }
    ready_cv_.Signal();
  }

  // Closes the LogGroup and compresses it; from then on only the wire body is kept, at its
  // exact size (a batch waiting for a retry holds no more than that).
  void Seal(Batch& b) {
    std::string tail;
    internal::AppendGroupTail(tail, b.key.topic, b.key.source);
    b.raw.Append(tail);
    b.raw_size = b.raw.size();
    // Not a std::string: resizing one would write, and make resident, every byte of the bound.
    thread_local std::unique_ptr<char[]> scratch;
    thread_local std::size_t scratch_size = 0;
    const auto bound = static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(b.raw_size)));
    if (scratch_size < bound) {
      scratch.reset(new char[bound]);
      scratch_size = bound;
    }
    int n = LZ4_compress_default(b.raw.data(), scratch.get(), static_cast<int>(b.raw_size),
                                 static_cast<int>(scratch_size));
    pool_.Give(std::move(b.raw));
    b.body.assign(scratch.get(), static_cast<std::size_t>(std::max(n, 0)));
    b.sealed = true;
  }

  void SenderLoop() {
    pthread_setname_np(pthread_self(), "sls-sender");
    while (true) {
      BatchPtr b;
      {
        base::MutexLock lock(mu_);
        while (!stop_ && ready_.empty()) ready_cv_.Wait(mu_);
        if (ready_.empty()) return;
        b = std::move(ready_.front());
        ready_.pop_front();
      }
      if (!b->sealed) Seal(*b);
      attempts_.fetch_add(1, std::memory_order_relaxed);
      LogProject::PutResult r = project_.PutLogs(b->key.logstore, b->body, b->raw_size);
      if (r.ok) {
        ReportSuccess();
        records_sent_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
        batches_sent_.fetch_add(1, std::memory_order_relaxed);
        raw_bytes_sent_.fetch_add(b->raw_size, std::memory_order_relaxed);
        wire_bytes_sent_.fetch_add(b->body.size(), std::memory_order_relaxed);
        Finish(std::move(b), DeliveryOutcome::kAccepted);
      } else {
        Failed(std::move(b), r.error);
      }
    }
  }

  bool Permanent(const ServiceError& e) const {
    if (e.http_status == 400 && e.error_code == "RequestTimeExpired") return false;
    const auto& no_retry = config_.no_retry_status_codes;
    return std::find(no_retry.begin(), no_retry.end(), e.http_status) != no_retry.end();
  }

  void Failed(BatchPtr b, const ServiceError& error) {
    if (uploads_aborted_.load(std::memory_order_acquire)) {
      // Ended by Close(), not by the service: abandoned like the batches still queued.
      GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
      return;
    }
    ++b->attempts;
    b->last_error = error.Text();
    const bool permanent = Permanent(error);
    ReportFailure(error, permanent, b->count);
    if (permanent) {
      GiveUp(std::move(b), fmt::format("http_{}", error.http_status), DeliveryOutcome::kRejected);
      return;
    }
    auto backoff = config_.base_retry_backoff * (int64_t{1} << std::min(b->attempts - 1, 20));
    backoff = std::min(backoff, config_.max_retry_backoff);
    b->next_try = Clock::now() + backoff;
    {
      base::MutexLock lock(mu_);
      if (abandoned_) {
        // Close() has given up waiting: nobody would retry it.
        lock.Unlock();
        GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
        return;
      }
      retry_.push(b.release());
    }
    timer_cv_.Signal();
  }

  // The first failure of a kind is logged at once; the same failure again at most once per
  // interval while it lasts.
  void ReportFailure(const ServiceError& e, bool permanent, int records) {
    const auto now = Clock::now();
    base::MutexLock lock(report_mu_);
    const bool same = failing_ && e.http_status == failure_status_ && e.error_code == failure_code_;
    if (same && now - last_report_ < config_.failure_report_interval) return;
    if (!failing_) failing_since_ = now;
    failing_.store(true, std::memory_order_relaxed);
    failure_meaning_ = Meaning(e);
    failure_status_ = e.http_status;
    failure_code_ = e.error_code;
    last_report_ = now;
    const int64_t since = Seconds(now - failing_since_);
    const std::string meaning = failure_meaning_;
    lock.Unlock();
    if (permanent) {
      GetLogger()->Errorf(kSendRejectedFmt, meaning, Answer(e), From(e), records);
    } else if (same) {
      GetLogger()->Errorf(kSendStillFailingFmt, since, meaning, Answer(e), From(e));
    } else {
      GetLogger()->Errorf(kSendFailingFmt, meaning, Answer(e), From(e));
    }
  }

  void ReportSuccess() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    base::MutexLock lock(report_mu_);
    if (!failing_) return;
    failing_.store(false, std::memory_order_relaxed);
    const int64_t since = Seconds(Clock::now() - failing_since_);
    lock.Unlock();
    GetLogger()->Infof(kSendRecoveredFmt, since);
  }

  void GiveUp(BatchPtr b, const std::string& cause, DeliveryOutcome outcome) {
    if (outcome == DeliveryOutcome::kAbandoned) {
      // Not lost: CloseOnce reports these together, as records that come again after a restart.
      abandoned_records_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
      abandoned_batches_.fetch_add(1, std::memory_order_relaxed);
    } else {
      const std::string last = b->last_error.empty() ? "not sent" : b->last_error;
      GetLogger()->Errorf(kGiveUpFmt, b->count, b->key.logstore, b->key.topic, b->attempts, last);
    }
    records_given_up_.fetch_add(static_cast<uint64_t>(b->count), std::memory_order_relaxed);
    batches_given_up_.fetch_add(1, std::memory_order_relaxed);
    {
      base::MutexLock lock(mu_);
      ++given_up_by_cause_[cause];
    }
    Finish(std::move(b), outcome);
  }

  void Finish(BatchPtr b, DeliveryOutcome outcome) {
    thread_local std::vector<int64_t> tags;
    const std::vector<Delivery>& ds = b->deliveries;
    for (std::size_t i = 0; i < ds.size();) {
      tags.clear();
      std::size_t j = i;
      for (; j < ds.size() && ds[j].done == ds[i].done && ds[j].context == ds[i].context; ++j) {
        tags.push_back(ds[j].tag);
      }
      ds[i].done(ds[i].context, tags, outcome);
      i = j;
    }
    Release(b->memory);
    {
      base::MutexLock lock(mu_);
      queued_records_ -= static_cast<uint64_t>(b->count);
      queued_since_.erase(queued_since_.find(b->created));
    }
    b.reset();
    if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      base::MutexLock lock(mu_);
      done_cv_.SignalAll();
    }
  }

  // Moves open batches older than the linger time (all of them when `all`) to the send queue.
  void FlushOpen(bool all) {
    auto now = Clock::now();
    std::vector<BatchPtr> due;
    for (Lane& lane : lanes_) {
      base::MutexLock lock(lane.mu);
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
    base::MutexLock lock(mu_);
    while (!stop_) {
      auto wake = Clock::now() + tick;
      if (!retry_.empty()) wake = std::min(wake, retry_.top()->next_try);
      (void)timer_cv_.WaitUntil(mu_, wake);
      if (stop_) break;
      auto now = Clock::now();
      bool moved = false;
      while (!retry_.empty() && retry_.top()->next_try <= now) {
        ready_.emplace_back(retry_.top());
        retry_.pop();
        moved = true;
      }
      if (moved) ready_cv_.SignalAll();
      lock.Unlock();
      FlushOpen(false);
      lock.Lock();
    }
  }

  void CloseOnce() {
    {
      base::MutexLock lock(mem_mu_);
      closed_.store(true, std::memory_order_release);
    }
    mem_cv_.SignalAll();
    FlushOpen(true);
    for (Lane& lane : lanes_) {
      base::MutexLock lock(lane.mu);
      Release(lane.credit);
      lane.credit = 0;
    }
    const auto deadline = Clock::now() + config_.close_timeout;
    base::MutexLock lock(mu_);
    while (in_flight_.load(std::memory_order_acquire) != 0 && done_cv_.WaitUntil(mu_, deadline)) {
    }
    if (in_flight_.load(std::memory_order_acquire) == 0) return;
    // What is still queued now is abandoned, and so is what is being sent: its request ends now
    // rather than at the client's time-outs.
    abandoned_ = true;
    uploads_aborted_.store(true, std::memory_order_release);
    project_.AbortUploads();
    std::vector<BatchPtr> left;
    for (auto& b : ready_) left.push_back(std::move(b));
    ready_.clear();
    while (!retry_.empty()) {
      left.emplace_back(retry_.top());
      retry_.pop();
    }
    lock.Unlock();
    for (auto& b : left) GiveUp(std::move(b), "closed", DeliveryOutcome::kAbandoned);
    // No delivery is called after Close() returns. A request in progress that fails now is
    // abandoned too (Failed sees uploads_aborted_), so the line below counts it; one the service
    // accepted just before is delivered.
    lock.Lock();
    while (in_flight_.load(std::memory_order_acquire) != 0) done_cv_.Wait(mu_);
    lock.Unlock();
    GetLogger()->Infof(kCloseTimeoutFmt, abandoned_records_.load(), abandoned_batches_.load(),
                       static_cast<double>(config_.close_timeout.count()) / 1000.0);
  }

  LogProject& project_;
  const ProducerConfig config_;
  std::vector<Lane> lanes_;
  BufferPool pool_;
  const int64_t credit_chunk_;  // bytes a lane reserves at a time

  // Locks: a lane's mu, then mem_mu_ (Release under the lane lock); mu_, mem_mu_ and
  // report_mu_ are never held together, and the pool's lock is taken last.
  std::atomic<bool> closed_{false};  // set under mem_mu_
  std::once_flag close_once_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> in_flight_{0};  // batches created and not yet finished
  base::Mutex mem_mu_;  // for the waits for room; the budget itself is the atomic used_
  base::CondVar mem_cv_;
  std::atomic<int> mem_waiters_{0};  // Send() calls waiting for room

  base::Mutex mu_;
  base::CondVar ready_cv_;
  base::CondVar timer_cv_;
  base::CondVar done_cv_;
  std::deque<BatchPtr> ready_ GUARDED_BY(mu_);
  std::priority_queue<Batch*, std::vector<Batch*>, RetryLater> retry_ GUARDED_BY(mu_);  // owned
  uint64_t queued_records_ GUARDED_BY(mu_) = 0;  // records of batches out of the lanes
  std::multiset<Clock::time_point> queued_since_ GUARDED_BY(mu_);  // their batches' creation
  std::map<std::string, uint64_t> given_up_by_cause_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;  // Close() timed out
  std::atomic<bool> uploads_aborted_{false};  // the same, for the senders without the lock

  base::Mutex report_mu_;
  // A failure is in progress. Changed under report_mu_; read without it on the success path.
  std::atomic<bool> failing_{false};
  std::string failure_meaning_ GUARDED_BY(report_mu_);
  std::string failure_code_ GUARDED_BY(report_mu_);
  int failure_status_ GUARDED_BY(report_mu_) = 0;
  Clock::time_point failing_since_ GUARDED_BY(report_mu_);
  Clock::time_point last_report_ GUARDED_BY(report_mu_);

  std::atomic<uint64_t> records_sent_{0}, batches_sent_{0}, records_given_up_{0},
      batches_given_up_{0}, attempts_{0}, raw_bytes_sent_{0}, wire_bytes_sent_{0};
  std::atomic<uint64_t> abandoned_records_{0}, abandoned_batches_{0};  // by Close()

  // Last: the threads use everything above.
  std::vector<std::thread> senders_;
  std::thread timer_;
};

Producer::Producer(LogProject& project, ProducerConfig config)
    : impl_(std::make_unique<Impl>(project, std::move(config))) {}
Producer::~Producer() = default;

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, const RecordContents& contents, Delivery delivery) {
  return impl_->Send(logstore, topic, source, time, contents.wire(), delivery);
}

Status Producer::Send(std::string_view logstore, std::string_view topic, std::string_view source,
                      uint32_t time, std::span<const Content> contents, Delivery delivery) {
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

std::string DescribeFailure(const ServiceError& error) { return Meaning(error); }

}  // namespace rampart::logstore
