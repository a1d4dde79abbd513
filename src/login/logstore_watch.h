// LogStoreWatch: whether the log service would take the login records, also while nothing is
// sent. A missing project or logstore, or a refused key, otherwise shows only when a record or
// an IPDisable query fails; the watch finds it with one signed read of the logstore (its
// GetLogStore) at start and whenever the producer has made no request for `idle` (again every
// `retry` while that read fails).
//
// Lines (process logger): the first failure of a kind at error level, with what is wrong and
// the fix, e.g. for a missing logstore
//   "the logstore login_for_defense does not exist in project p of the log service at
//    http://127.0.0.1:8080: create it with "rampartctl provision <config file>" (...)"
// and "the log service accepts the logstore login_for_defense again" once it passes.
//
// Thread-safety: every method may be called from any thread. The project must outlive the
// watch.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "admin/readiness.h"
#include "base/mutex.h"
#include "logstore/project.h"

namespace rampart::login {

struct LogStoreWatchOptions {
  std::chrono::milliseconds idle{30'000};  // no request for this long: probe
  std::chrono::milliseconds retry{5'000};  // between probes while one fails
  std::chrono::milliseconds tick{1'000};   // how often the producer's counters are read
};

// What a failed request for `logstore` in `project` (its HTTP status, 0 for none, and the
// service's error code) means and how to fix it, naming the log service's address.
std::string DescribeLogStoreFailure(const logstore::LogProject& project, std::string_view logstore,
                                    int http_status, std::string_view error_code);

class LogStoreWatch {
 public:
  // Probes once before returning (the start check: a failure is logged then), then starts the
  // watching thread.
  LogStoreWatch(logstore::Project& project, std::string logstore, LogStoreWatchOptions options = {});
  ~LogStoreWatch();  // Stop(), then waits for a probe in progress (bounded by the client's time-outs)
  LogStoreWatch(const LogStoreWatch&) = delete;
  LogStoreWatch& operator=(const LogStoreWatch&) = delete;

  // The readiness of the log service: the producer's failure in progress, else the failure of
  // the last probe, else ready.
  admin::CheckResult Check() const;

  // Tells the watching thread to end, without waiting for a probe in progress (a stop must
  // not wait on a silent log service). Idempotent.
  void Stop();

  // For a watch that is never deleted: its thread is let go, to end by itself after Stop.
  // The destructor then no longer waits for it.
  void Detach();

 private:
  void Probe();
  void Loop();

  logstore::Project& project_;
  const std::string logstore_;
  const LogStoreWatchOptions options_;

  mutable base::Mutex mu_;
  base::CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  std::string failure_ GUARDED_BY(mu_);  // what the last probe found wrong, "" when fine
  std::string failure_kind_ GUARDED_BY(mu_);  // its HTTP status and code, to log a kind once
  std::thread thread_;         // last: it uses everything above
};

}  // namespace rampart::login
