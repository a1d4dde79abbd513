// A small process-wide metrics registry, rendered in the Prometheus text
// format (version 0.0.4) at /metrics on the health-check port.
//
// Register once (at start or on first use) and keep the returned reference;
// updating a Counter or Histogram is lock-free and safe from any thread.
// References stay valid for the life of the registry (the Default() registry
// lives until the process ends). Registering the same name and labels again
// returns the same metric. Registering a name as the other kind (counter vs
// histogram) is a bug; it returns a working metric that is not rendered.
//
//   static metrics::Counter& relayed = metrics::Metrics::Default().GetCounter(
//       "rampart_mails_relayed_total", "Mails posted to their webhook.");
//   relayed.Inc();
//   static metrics::Histogram& latency = metrics::Metrics::Default().GetHistogram(
//       "rampart_rpc_seconds", "RPC latency.", metrics::Histogram::DefaultSecondsBuckets(),
//       {{"method", "IPDisable"}});
//   latency.Observe(0.012);
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace rampart::metrics {

// Label pairs in the order given, e.g. {{"outcome", "relayed"}}.
using Labels = std::vector<std::pair<std::string, std::string>>;

// A monotonically increasing count.
class Counter {
 public:
  void Inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A distribution over fixed upper bounds (cumulative buckets, sum and count).
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);  // sorted ascending; +Inf implied
  void Observe(double value);
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const;
  const std::vector<double>& upper_bounds() const { return bounds_; }
  // Observations <= upper_bounds()[i], not cumulative.
  uint64_t BucketCount(size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }

  // 0.005 s to 10 s, the usual latency buckets.
  static std::vector<double> DefaultSecondsBuckets();

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // bounds_.size() + 1 (the +Inf bucket)
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_bits_{0};  // a double, updated by compare-exchange
};

class Metrics {
 public:
  // The process-wide registry, served at /metrics.
  static Metrics& Default();

  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& GetHistogram(std::string_view name, std::string_view help,
                          std::vector<double> upper_bounds, const Labels& labels = {});

  // Every metric in the Prometheus text format, families sorted by name.
  std::string RenderText() const;

  // Adds families that another part keeps itself (read at render time, e.g.
  // a library's own counters): `render` appends complete families in the text
  // format. It runs under the registry's lock and must not call back into it.
  void AddCollector(std::function<void(std::string& out)> render);

 private:
  struct Family {
    std::string help;
    bool histogram = false;
    std::map<std::string, Counter*> counters;      // rendered label text -> metric
    std::map<std::string, Histogram*> histograms;  // rendered label text -> metric
  };
  Histogram* NewHistogramLocked(std::vector<double> upper_bounds) EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, Family> families_ GUARDED_BY(mu_);
  std::deque<Counter> counter_store_ GUARDED_BY(mu_);  // stable addresses
  std::deque<std::unique_ptr<Histogram>> histogram_store_ GUARDED_BY(mu_);
  std::vector<std::function<void(std::string&)>> collectors_ GUARDED_BY(mu_);
};

}  // namespace rampart::metrics
