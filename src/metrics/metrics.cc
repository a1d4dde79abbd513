/*
 * Hands out named counters and histograms and renders them as Prometheus text. A family is found
 * by metric name and a metric within it by its rendered label text, so the map key is also what
 * RenderText prints. The registry lock covers registration and rendering, while updates touch only
 * atomics, so a render may read values that are still moving. Histogram buckets are counted
 * separately and added up when rendered.
 */
#include "metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace rampart::metrics {
namespace {

// The text format is line based, so a raw newline would cut an entry in two. Quotes need escaping
// only inside a quoted label value: a"b becomes a\"b there but stays a"b in help text.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// "{k="v",k2="v2"}" or "" without labels; `extra` is appended as a last label.
std::string LabelText(const Labels& labels, std::string_view extra_key = {},
                      std::string_view extra_value = {}) {
  if (labels.empty() && extra_key.empty()) return std::string();
  std::string out = "{";
  bool first = true;
  auto add = [&](std::string_view k, std::string_view v) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, /*quote=*/true);
    out += '"';
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (!extra_key.empty()) add(extra_key, extra_value);
  out += '}';
  return out;
}

// Inserts le="..." into an already rendered label text.
std::string WithLe(const std::string& labels, std::string_view le) {
  std::string pair = fmt::format("le=\"{}\"", le);
  if (labels.empty()) return "{" + pair + "}";
  // Relies on a non-empty label text ending in a brace, which is cut off and put back after the
  // new pair: {method="x"} with 0.5 gives {method="x",le="0.5"}.
  return labels.substr(0, labels.size() - 1) + "," + pair + "}";
}

std::string FormatDouble(double v) {
  // Prometheus spells infinities +Inf and -Inf, which is not how fmt writes them.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_([&] {
        // Sorting has to happen before the move into the const bounds_, since Observe does a
        // binary search on it. bounds_ is declared before buckets_, so its size is known when the
        // array is allocated.
        std::sort(upper_bounds.begin(), upper_bounds.end());
        return std::move(upper_bounds);
      }()),
      buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(double value) {
  // Finds the first bound not below the value, so a bound includes its own value. With bounds
  // {0.1, 0.5}, 0.1 goes to bucket 0, 0.3 to bucket 1, and 2 to bucket 2, the +Inf one.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  uint64_t old_bits = sum_bits_.load(std::memory_order_relaxed);
  // The sum is a double kept as bits. When another thread got in first, the failed exchange
  // reloads old_bits and the addition is done again on the new sum, so no observation is lost.
  while (!sum_bits_.compare_exchange_weak(
      old_bits, std::bit_cast<uint64_t>(std::bit_cast<double>(old_bits) + value),
      std::memory_order_relaxed)) {
  }
  count_.fetch_add(1, std::memory_order_relaxed);
}

double Histogram::Sum() const {
  return std::bit_cast<double>(sum_bits_.load(std::memory_order_relaxed));
}

std::vector<double> Histogram::DefaultSecondsBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

Metrics& Metrics::Default() {
  static auto* registry = new Metrics();  // never destroyed: used until the process ends
  return *registry;
}

Counter& Metrics::GetCounter(std::string_view name, std::string_view help, const Labels& labels) {
  base::MutexLock lock(mu_);
  // An existing family is left as it is, so the help text of the first registration stays.
  auto [it, inserted] = families_.try_emplace(std::string(name));
  Family& family = it->second;
  if (inserted) family.help = std::string(help);
  if (family.histogram) return counter_store_.emplace_back();
  // Labels keep the order given, so the same pairs in another order make a second metric. A new
  // map entry starts as null and is filled from the deque, whose elements do not move when it
  // grows.
  Counter*& slot = family.counters[LabelText(labels)];
  if (slot == nullptr) slot = &counter_store_.emplace_back();
  return *slot;
}

Histogram& Metrics::GetHistogram(std::string_view name, std::string_view help,
                                 std::vector<double> upper_bounds, const Labels& labels) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = families_.try_emplace(std::string(name));
  Family& family = it->second;
  if (inserted) {
    family.help = std::string(help);
    family.histogram = true;
  }
  if (!family.histogram) return *NewHistogramLocked(std::move(upper_bounds));
  Histogram*& slot = family.histograms[LabelText(labels)];
  // The bounds count only when the metric is first made; a later call with other bounds gets the
  // existing histogram.
  if (slot == nullptr) slot = NewHistogramLocked(std::move(upper_bounds));
  return *slot;
}

Histogram* Metrics::NewHistogramLocked(std::vector<double> upper_bounds) {
  histogram_store_.push_back(std::make_unique<Histogram>(std::move(upper_bounds)));
  return histogram_store_.back().get();
}

std::string Metrics::RenderText() const {
  base::MutexLock lock(mu_);
  std::string out;
  for (const auto& [name, family] : families_) {
    out += "# HELP " + name + " ";
    AppendEscaped(out, family.help, /*quote=*/false);
    out += "\n# TYPE " + name + (family.histogram ? " histogram\n" : " counter\n");
    for (const auto& [labels, counter] : family.counters) {
      out += fmt::format("{}{} {}\n", name, labels, counter->Value());
    }
    for (const auto& [labels, h] : family.histograms) {
      uint64_t cumulative = 0;
      for (size_t i = 0; i < h->upper_bounds().size(); ++i) {
        // Prometheus buckets are cumulative: separate counts of 2, 3 and 1 are written as 2, 5
        // and, for +Inf, 6.
        cumulative += h->BucketCount(i);
        out += fmt::format("{}_bucket{} {}\n", name,
                           WithLe(labels, FormatDouble(h->upper_bounds()[i])), cumulative);
      }
      cumulative += h->BucketCount(h->upper_bounds().size());
      out += fmt::format("{}_bucket{} {}\n", name, WithLe(labels, "+Inf"), cumulative);
      out += fmt::format("{}_sum{} {}\n", name, labels, FormatDouble(h->Sum()));
      // Uses the bucket total rather than Count(), so that _count equals the +Inf bucket even if
      // Observe runs during the render.
      out += fmt::format("{}_count{} {}\n", name, labels, cumulative);
    }
  }
  // Collectors write after the registry's own families, in the order they were added, and their
  // text is not sorted in among them.
  for (const auto& render : collectors_) render(out);
  return out;
}

void Metrics::AddCollector(std::function<void(std::string& out)> render) {
  base::MutexLock lock(mu_);
  collectors_.push_back(std::move(render));
}

}  // namespace rampart::metrics
