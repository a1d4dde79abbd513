/*
 * Runs the registered checks, reusing results that are still fresh, and renders the outcome as
 * JSON. One mutex guards the list and another guards each entry's cached result, so a slow check
 * does not block Add.
 */
#include "admin/readiness.h"

#include "base/json_escape.h"

namespace rampart::admin {

void Readiness::Add(std::string name, Check check, std::chrono::milliseconds cache_for) {
  auto entry = std::make_shared<Entry>();
  entry->name = std::move(name);
  entry->check = std::move(check);
  entry->cache_for = cache_for;
  base::MutexLock lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<NamedResult> Readiness::Evaluate() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    base::MutexLock lock(mu_);
    // Copying the shared pointers lets the checks run without the list lock.
    entries = entries_;
  }
  std::vector<NamedResult> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // Held while the check runs, so a concurrent caller waits and can then reuse a cached result.
    base::MutexLock lock(e->mu);
    const auto now = std::chrono::steady_clock::now();
    // With cache_for at 1000 ms, a result taken at 5000 ms is reused at 5999 and renewed at 6000.
    if (!e->has_result || e->cache_for.count() == 0 || now - e->taken >= e->cache_for) {
      e->last = e->check();
      // Read again so that the check's own duration does not use up the cache time.
      e->taken = std::chrono::steady_clock::now();
      e->has_result = true;
    }
    out.push_back({e->name, e->last});
  }
  return out;
}

bool Readiness::AllReady(const std::vector<NamedResult>& results) {
  for (const NamedResult& r : results) {
    if (!r.result.ready) return false;
  }
  return true;
}

std::string Readiness::RenderJson(const std::vector<NamedResult>& results) {
  if (AllReady(results)) {
    // Notes of ready checks (such as the Redis master reached), when any says one.
    std::string notes;
    for (const NamedResult& r : results) {
      if (!r.result.shown) continue;
      notes += notes.empty() ? "" : ",";
      AppendJsonString(notes, r.name);
      notes += ':';
      AppendJsonString(notes, r.result.reason);
    }
    if (notes.empty()) return "{\"ready\":true}\n";
    return "{\"ready\":true,\"notes\":{" + notes + "}}\n";
  }
  std::string out = "{\"ready\":false,\"not_ready\":{";
  bool first = true;
  for (const NamedResult& r : results) {
    if (r.result.ready) continue;
    if (!first) out += ',';
    first = false;
    AppendJsonString(out, r.name);
    out += ':';
    AppendJsonString(out, r.result.reason);
  }
  out += "}}\n";
  return out;
}

}  // namespace rampart::admin
