#include "logstore/failure_report.h"

#include <fmt/format.h>

#include "logstore/errors.h"
#include "logstore/logstore.h"

namespace rampart::logstore {

std::string DescribeFailure(const ServiceError& e) {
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

namespace internal {

namespace {

// Where the answer came from (or did not): " from http://host:port", "" when not known.
std::string From(const ServiceError& e) { return e.peer.empty() ? "" : " from " + e.peer; }

int64_t Seconds(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

std::string AnswerText(const ServiceError& e) {
  if (e.http_status == 0 && e.timed_out_after_s > 0) {
    return fmt::format("no answer: timed out after {} s: {}", e.timed_out_after_s, e.message);
  }
  if (e.http_status == 0) return fmt::format("no answer: {}", e.message);
  return fmt::format("HTTP {} {}: {}", e.http_status, e.error_code, e.message);
}

void FailureReport::Failed(const ServiceError& e, Mode mode, int records) {
  const auto now = clock_.Now();
  base::MutexLock lock(mu_);
  const bool same = failing_ && e.http_status == status_ && e.error_code == code_;
  if (same && now - last_line_ < interval_) return;
  if (!failing_) since_ = now;
  failing_.store(true, std::memory_order_relaxed);
  meaning_ = DescribeFailure(e);
  status_ = e.http_status;
  code_ = e.error_code;
  last_line_ = now;
  const int64_t since = Seconds(now - since_);
  const std::string meaning = meaning_;
  lock.Unlock();
  if (mode == Mode::kGiveUp) {
    GetLogger()->Errorf(kSendRejectedFmt, meaning, AnswerText(e), From(e), records);
  } else if (mode == Mode::kSplit) {
    GetLogger()->Errorf(kSendSplitFmt, meaning, AnswerText(e), From(e), records);
  } else if (same) {
    GetLogger()->Errorf(kSendStillFailingFmt, since, meaning, AnswerText(e), From(e));
  } else {
    GetLogger()->Errorf(kSendFailingFmt, meaning, AnswerText(e), From(e));
  }
}

void FailureReport::Succeeded() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  base::MutexLock lock(mu_);
  if (!failing_) return;
  failing_.store(false, std::memory_order_relaxed);
  const int64_t since = Seconds(clock_.Now() - since_);
  lock.Unlock();
  GetLogger()->Infof(kSendRecoveredFmt, since);
}

ProducerHealth FailureReport::Health() const {
  ProducerHealth h;
  base::MutexLock lock(mu_);
  if (failing_) {
    h.accepting = false;
    h.reason = meaning_;
    h.http_status = status_;
    h.error_code = code_;
  }
  return h;
}

}  // namespace internal
}  // namespace rampart::logstore
