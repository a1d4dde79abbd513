// Readiness: named checks that together say whether the process is serving.
// The Service (service/service.cc) adds one check per job (listeners, Redis, Kafka, the log
// service); /ready answers 200 when every check passes, else 503 with the
// failing ones. A check may be cached so that a probe storm stays cheap.
//
// Thread-safety: every member is thread-safe; checks run on the caller's
// thread, one at a time per check.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace rampart::admin {

struct CheckResult {
  bool ready = false;
  std::string reason;  // why not ready (or a note when ready); short, no secrets

  bool shown = false;   // a ready check's note that the /ready body carries

  static CheckResult Ready(std::string note = {}) { return {true, std::move(note)}; }
  // Ready, with a note for the /ready body (such as which server answered).
  static CheckResult ReadyNoting(std::string note) { return {true, std::move(note), true}; }
  static CheckResult NotReady(std::string why) { return {false, std::move(why)}; }
};

struct NamedResult {
  std::string name;
  CheckResult result;
};

class Readiness {
 public:
  using Check = std::function<CheckResult()>;

  // Adds `check` under `name`; a result is reused for `cache_for` after it was
  // taken (zero: every Evaluate runs it).
  void Add(std::string name, Check check,
           std::chrono::milliseconds cache_for = std::chrono::milliseconds::zero());

  // Every check's result, in the order added.
  std::vector<NamedResult> Evaluate();

  // True when every check passes (also with no checks).
  static bool AllReady(const std::vector<NamedResult>& results);

  // The /ready body: {"ready":false,"not_ready":{"redis":"PING: ..."}}, or
  // {"ready":true}, with {"notes":{"redis":"master ..."}} beside when a ready
  // check gave a note to show (ReadyNoting).
  static std::string RenderJson(const std::vector<NamedResult>& results);

  // The readiness as gauges, for /metrics: rampart_ready (1 when every check passes) and
  // rampart_readiness_check{check="redis"} (1 or 0) per check, in the text format.
  static std::string RenderMetrics(const std::vector<NamedResult>& results);

 private:
  struct Entry {
    std::string name;
    Check check;
    std::chrono::milliseconds cache_for;
    base::Mutex mu;
    bool has_result GUARDED_BY(mu) = false;
    CheckResult last GUARDED_BY(mu);
    std::chrono::steady_clock::time_point taken GUARDED_BY(mu);
  };

  base::Mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
};

}  // namespace rampart::admin
