/*
 * Moves refused login messages to the dead-letter topic through a queue served by one thread. Add
 * queues a job; Loop hands the front job to Write, which reads the originals back, writes their
 * copies with extra headers and only then finishes their offsets. A job leaves the queue only
 * after success, so a failing one holds back those behind it while it is tried again. The queue
 * and the stop flag are guarded by mu_, and cv_ wakes both the thread and a waiting Stop.
 */
#include "login/dead_letters.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "kafka/message.h"
#include "kafka/properties.h"
#include "logging/logger.h"
#include "metrics/metrics.h"

namespace rampart::login {
namespace {

using Clock = std::chrono::steady_clock;

struct DeadLetterMetrics {
  metrics::Counter& http_400;
  metrics::Counter& http_413;
  metrics::Counter& failed_writes;
};

// The first call registers the counters and later calls reuse the references, so the two usual
// causes need no lookup by name when letters are counted.
DeadLetterMetrics& Instruments() {
  static constexpr char kName[] = "rampart_login_dead_letters_total";
  static constexpr char kHelp[] = "Login messages written to the dead-letter topic, by cause.";
  auto& r = metrics::Metrics::Default();
  static DeadLetterMetrics m{
      r.GetCounter(kName, kHelp, {{"cause", "http_400"}}),
      r.GetCounter(kName, kHelp, {{"cause", "http_413"}}),
      r.GetCounter("rampart_login_dead_letter_errors_total",
                   "Failed attempts to write dead letters (tried again; the offsets wait)."),
  };
  return m;
}

void CountWritten(const std::string& cause, size_t n) {
  DeadLetterMetrics& m = Instruments();
  if (cause == "http_413") {
    m.http_413.Inc(n);
  } else if (cause == "http_400") {
    m.http_400.Inc(n);
  } else {
    // Another cause becomes a new label value of the same metric, looked up on each call; the name
    // has to stay equal to kName above.
    metrics::Metrics::Default()
        .GetCounter("rampart_login_dead_letters_total", "", {{"cause", cause}})
        .Inc(n);
  }
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For example, 1500 gives "1970-01-01T00:00:01.500Z". The time is split by plain division and
// remainder, so ms is expected not to be negative.
std::string Rfc3339(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

constexpr std::chrono::milliseconds kFirstRetry{500};
constexpr std::chrono::milliseconds kLongestRetry{30000};

}  // namespace

kafka::ClientOptions DeadLetterClientOptions(const kafka::Options& group) {
  // Each read and write bounded well below a stop's budget: a stop waits for the one in hand.
  return {.brokers = group.brokers,
          .properties = kafka::SecurityProperties(group.security),
          .timeout = std::chrono::seconds(10)};
}

std::string OriginText(const std::string& topic, int32_t partition, int64_t offset) {
  return fmt::format("{}/{}@{}", topic, partition, offset);
}

bool ParseOrigin(const std::string& text, std::string& topic, int32_t& partition, int64_t& offset) {
  // Both separators are searched from the right because a topic may itself contain a slash:
  // "player/login/3@12" splits at the slash before 3, giving topic "player/login", partition 3 and
  // offset 12.
  const size_t at = text.rfind('@');
  if (at == std::string::npos) return false;
  const size_t slash = text.rfind('/', at);
  if (slash == std::string::npos || slash == 0) return false;
  const char* end = text.data() + text.size();
  // from_chars stops at the first character that is no digit, so the end pointer is compared as
  // well; this refuses "3x" and "3 ". On a false return topic is untouched, but partition and
  // offset may already have changed.
  auto p = std::from_chars(text.data() + slash + 1, text.data() + at, partition);
  if (p.ec != std::errc() || p.ptr != text.data() + at) return false;
  auto o = std::from_chars(text.data() + at + 1, end, offset);
  if (o.ec != std::errc() || o.ptr != end) return false;
  topic = text.substr(0, slash);
  return true;
}

kafka::OutMessage MakeDeadLetter(const kafka::StoredMessage& original, const std::string& topic,
                                 const logstore::Rejection& why, int64_t time_ms) {
  // The original's own headers stay in front and the five new ones follow them.
  kafka::OutMessage out{topic, original.key, original.value, original.headers};
  out.headers.push_back({kDeadLetterCauseHeader, why.cause});
  out.headers.push_back({kDeadLetterErrorCodeHeader, why.error_code});
  out.headers.push_back({kDeadLetterErrorMessageHeader, why.message});
  out.headers.push_back({kDeadLetterTimeHeader, Rfc3339(time_ms)});
  out.headers.push_back({kDeadLetterOriginHeader, OriginText(original.topic, original.partition, original.offset)});
  return out;
}

Result<std::unique_ptr<DeadLetterWriter>> DeadLetterWriter::Create(const std::string& topic,
                                                                   const kafka::ClientOptions& options) {
  ASSIGN_OR_RETURN(std::unique_ptr<kafka::TopicReader> reader, kafka::TopicReader::Create(options));
  ASSIGN_OR_RETURN(std::unique_ptr<kafka::TopicWriter> writer, kafka::TopicWriter::Create(options));
  return std::unique_ptr<DeadLetterWriter>(new DeadLetterWriter(topic, std::move(reader), std::move(writer)));
}

DeadLetterWriter::DeadLetterWriter(std::string topic, std::unique_ptr<kafka::TopicReader> reader,
                                   std::unique_ptr<kafka::TopicWriter> writer)
    : topic_(std::move(topic)), reader_(std::move(reader)), writer_(std::move(writer)) {
  Instruments();
  // Started in the constructor body, once all other members are set up, because Loop uses them
  // straight away.
  thread_ = std::thread([this] { Loop(); });
}

DeadLetterWriter::~DeadLetterWriter() { Stop(std::chrono::milliseconds(0)); }

void DeadLetterWriter::Add(void* partition, std::span<const int64_t> offsets, const logstore::Rejection& why) {
  std::vector<int64_t> sorted(offsets.begin(), offsets.end());
  std::sort(sorted.begin(), sorted.end());
  {
    base::MutexLock lock(mu_);
    // The time is taken here and kept in the job, so rampart.time tells when the refusal was
    // queued, however many attempts the write needs.
    jobs_.push_back(Job{partition, std::move(sorted), why, NowMs()});
  }
  cv_.SignalAll();
}

void DeadLetterWriter::Stop(std::chrono::milliseconds timeout) {
  {
    base::MutexLock lock(mu_);
    const auto deadline = base::CondVar::Clock::now() + timeout;
    // Ends when the queue is empty, when another call has already set stop_, or at the deadline.
    // Jobs leave the queue only once written, so an empty queue also means that no write is in
    // hand.
    while (!jobs_.empty() && !stop_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (!jobs_.empty() && !stop_) {
      size_t messages = 0;
      for (const Job& j : jobs_) messages += j.offsets.size();
      LOG_ERROR("stopping with {} login messages not written to the dead-letter topic {}; their offsets stay "
                "uncommitted and they are consumed again after a restart",
                messages, topic_);
    }
    stop_ = true;
  }
  cv_.SignalAll();
  // The thread looks at stop_ only between writes, so this join waits for the one in hand and Stop
  // can take longer than its timeout.
  if (thread_.joinable()) thread_.join();
}

void DeadLetterWriter::Loop() {
  pthread_setname_np(pthread_self(), "dead-letters");
  std::chrono::milliseconds pause = kFirstRetry;
  base::MutexLock lock(mu_);
  while (true) {
    while (!stop_ && jobs_.empty()) cv_.Wait(mu_);
    if (stop_) return;
    // The lock is released during Write so that Add needn't wait for the brokers. Add only appends
    // and this thread alone removes jobs, so the front is still this job when pop_front runs.
    const Job job = jobs_.front();
    lock.Unlock();
    Status s = Write(job);
    lock.Lock();
    if (s.ok()) {
      jobs_.pop_front();
      pause = kFirstRetry;
      cv_.SignalAll();  // a Stop() may wait for the queue
      continue;
    }
    LOG_ERROR("failed to write {} login messages of {}/{} to the dead-letter topic {}: {}; trying again in {} ms, "
              "their offsets wait",
              job.offsets.size(), kafka::Ack::TopicOf(job.partition), kafka::Ack::PartitionOf(job.partition), topic_,
              s.message(), pause.count());
    Instruments().failed_writes.Inc();
    const auto until = base::CondVar::Clock::now() + pause;
    // Add signals the same condition, so the wait is repeated until the full pause is over; new
    // jobs don't bring the retry forward. Only stop_ ends it early.
    while (!stop_ && cv_.WaitUntil(mu_, until)) {
    }
    // Pauses run 500, 1000, 2000, 4000, 8000 and 16000 ms, then stay at 30000, since 32000 exceeds
    // the limit. A success sets the pause back to 500.
    pause = std::min(pause * 2, kLongestRetry);
  }
}

Status DeadLetterWriter::Write(const Job& job) {
  const std::string& source = kafka::Ack::TopicOf(job.partition);
  const int32_t partition = kafka::Ack::PartitionOf(job.partition);
  Result<std::vector<kafka::StoredMessage>> read = reader_->Read(source, partition, job.offsets);
  if (!read.has_value() && read.error().code() == StatusCode::kDataLoss) {
    // The partition no longer holds them (retention passed them): nothing is left to keep.
    // Any other failure, an unknown partition during a leader change included, is tried again.
    LOG_ERROR("{} login messages of {}/{} refused by the log service are no longer in their partition and "
              "cannot be written to the dead-letter topic {}: {}",
              job.offsets.size(), source, partition, topic_, read.error().message());
    // No retry could read these messages, so their offsets are finished here; otherwise the job
    // would block the queue and the commit for good.
    kafka::Ack::FinishAll(job.partition, job.offsets);
    return Status::Ok();
  }
  if (!read.has_value()) return read.error();
  std::vector<kafka::StoredMessage> originals = std::move(read).value();
  std::vector<kafka::OutMessage> letters;
  letters.reserve(originals.size());
  for (const kafka::StoredMessage& m : originals) letters.push_back(MakeDeadLetter(m, topic_, job.why, job.time_ms));
  // An error returns with the offsets unfinished and Loop repeats the whole job, so a letter that
  // got through before the error is written again: duplicates are possible, loss is not.
  RETURN_IF_ERROR(writer_->WriteAll(letters));
  CountWritten(job.why.cause, letters.size());
  LOG_WARN("wrote {} login messages of {}/{} to the dead-letter topic {}: the log service refuses their records "
           "(HTTP {} {}: {})",
           letters.size(), source, partition, topic_, job.why.http_status, job.why.error_code, job.why.message);
  // Has to stay after WriteAll: finishing earlier would let the commit pass messages whose dead
  // letters might still fail.
  kafka::Ack::FinishAll(job.partition, job.offsets);
  return Status::Ok();
}

void RegisterDeadLetterMetrics() { Instruments(); }

}  // namespace rampart::login
