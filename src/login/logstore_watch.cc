/*
 * Keeps a text of what is wrong with the logstore, fed by probe requests and by the producer's
 * counters. The constructor probes on the caller's thread, then a thread runs Loop, which compares
 * the counters at every tick and probes when the producer has been idle. Both write failure_ and
 * failure_kind_ under mu_, but release it around requests and logging, so Check does not wait on a
 * slow service.
 */
#include "login/logstore_watch.h"

#include <pthread.h>

#include <fmt/format.h>

#include "logging/logger.h"
#include "logstore/errors.h"
#include "logstore/producer.h"

namespace rampart::login {

// The missing project has to be tested first, since any other 404 is taken as a missing logstore.
// Remaining statuses, 0 included, get the general description.
std::string DescribeLogStoreFailure(const logstore::LogProject& project, std::string_view logstore,
                                    int http_status, std::string_view error_code) {
  if (http_status == 404 && error_code == "ProjectNotExist") {
    return fmt::format(
        "the project {} does not exist in the log service at {}: create it (or correct sls.name and "
        "sls.endpoint), then run \"{}\"",
        project.name(), project.base_url(), logstore::kProvisionHint);
  }
  if (http_status == 404) {
    return fmt::format("the logstore {} does not exist in project {} of the log service at {}: create it with "
                       "\"{}\"",
                       logstore, project.name(), project.base_url(), logstore::kProvisionHint);
  }
  logstore::ServiceError error{.http_status = http_status, .error_code = std::string(error_code)};
  return fmt::format("{} (log service at {})", logstore::DescribeFailure(error), project.base_url());
}

LogStoreWatch::LogStoreWatch(logstore::Project& project, std::string logstore, LogStoreWatchOptions options)
    : project_(project), logstore_(std::move(logstore)), options_(options) {
  Probe();
  thread_ = std::thread([this] { Loop(); });
}

LogStoreWatch::~LogStoreWatch() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

// The flag is set under the lock so that Loop cannot check it, miss the change and then sleep
// through the signal.
void LogStoreWatch::Stop() {
  {
    base::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.SignalAll();
}

void LogStoreWatch::Detach() {
  if (thread_.joinable()) thread_.detach();
}

admin::CheckResult LogStoreWatch::Check() const {
  const logstore::ProducerHealth health = project_.producer().Health();
  if (!health.accepting) {
    // Without an HTTP status there is nothing to translate, so the producer's own reason is used.
    if (health.http_status == 0) {  // no answer, or the memory budget is full
      return admin::CheckResult::NotReady(fmt::format("{} (log service at {})", health.reason, project_.lp().base_url()));
    }
    return admin::CheckResult::NotReady(
        DescribeLogStoreFailure(project_.lp(), logstore_, health.http_status, health.error_code));
  }
  base::MutexLock lock(mu_);
  if (!failure_.empty()) return admin::CheckResult::NotReady(failure_);
  return admin::CheckResult::Ready();
}

void LogStoreWatch::Probe() {
  logstore::ServiceError error;
  logstore::LogProject::Request request{.method = "GET", .path = "/logstores/" + logstore_};
  const bool ok = project_.lp().Send(request, &error).has_value();
  base::MutexLock lock(mu_);
  if (ok) {
    const bool recovered = !failure_.empty();
    failure_.clear();
    failure_kind_.clear();
    lock.Unlock();
    if (recovered) LOG_INFO("the log service accepts the logstore {} again", logstore_);
    return;
  }
  // A kind is for example "404 LogStoreNotExist". A repeat refreshes the text Check returns but
  // logs nothing; another status or code logs again.
  const std::string kind = fmt::format("{} {}", error.http_status, error.error_code);
  const bool first = kind != failure_kind_;
  failure_ = DescribeLogStoreFailure(project_.lp(), logstore_, error.http_status, error.error_code) + " (" +
             error.Text() + ")";
  failure_kind_ = kind;
  // Copied while locked, because Loop or Check may use failure_ once the lock is gone.
  const std::string line = failure_;
  lock.Unlock();
  if (first) LOG_ERROR("{}", line);
}

void LogStoreWatch::Loop() {
  pthread_setname_np(pthread_self(), "sls-watch");
  using Clock = std::chrono::steady_clock;
  logstore::ProducerStats seen = project_.producer().Stats();
  Clock::time_point last_request{};  // the start probe stands for the first idle period
  Clock::time_point last_probe = Clock::now();
  base::MutexLock lock(mu_);
  for (;;) {
    const auto deadline = base::CondVar::Clock::now() + options_.tick;
    // An early wake-up without a stop goes back to waiting for the same deadline, so the tick
    // keeps its length.
    while (!stop_ && cv_.WaitUntil(mu_, deadline)) {
    }
    if (stop_) break;
    const bool failing = !failure_.empty();
    lock.Unlock();
    const logstore::ProducerStats now_stats = project_.producer().Stats();
    const Clock::time_point now = Clock::now();
    // Attempts count, not only accepted batches: failing requests also show the service's state
    // and make a probe needless.
    if (now_stats.attempts != seen.attempts) last_request = now;
    const bool accepted = now_stats.batches_sent != seen.batches_sent;
    seen = now_stats;
    if (accepted && failing) {
      // Records were accepted: the logstore exists and the key is good.
      lock.Lock();
      failure_.clear();
      failure_kind_.clear();
      lock.Unlock();
      LOG_INFO("the log service accepts the logstore {} again", logstore_);
    } else if (now - last_request >= options_.idle &&
               now - last_probe >= (failing ? options_.retry : options_.idle)) {
      // With the default options, probes that pass come 30 s apart and after a failure 5 s apart,
      // to the nearest tick; in both cases the producer must have been quiet for 30 s.
      Probe();
      last_probe = now;
    }
    lock.Lock();
  }
}

}  // namespace rampart::login
