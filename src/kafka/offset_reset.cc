/*
 * Turns librdkafka's reset warnings into counters and an error line. OnClientLine parses the text
 * and reports at once if it names the new offset; otherwise the parsed line waits in waiting_,
 * under its topic and partition, until OnStats brings a usable end for that partition. Both paths
 * finish in Report, which works out the skipped count.
 */
#include "kafka/offset_reset.h"

#include <charconv>

#include <fmt/format.h>

#include "kafka/logger.h"
#include "metrics/metrics.h"

namespace rampart::kafka {
namespace {

// The whole text must be one number: empty text, trailing characters such as "12x" and values out
// of range for T all give nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

metrics::Labels PartitionLabels(const std::string& topic, int32_t partition) {
  return {{"topic", topic}, {"partition", std::to_string(partition)}};
}

metrics::Counter& ResetsCounter(const std::string& topic, int32_t partition) {
  return metrics::Metrics::Default().GetCounter("rampart_kafka_offset_resets_total",
                                                "Automatic resets of a partition's consumer position.",
                                                PartitionLabels(topic, partition));
}

metrics::Counter& SkippedCounter(const std::string& topic, int32_t partition) {
  return metrics::Metrics::Default().GetCounter("rampart_kafka_offsets_skipped_total",
                                                "Offsets passed over by automatic position resets.",
                                                PartitionLabels(topic, partition));
}

}  // namespace

std::optional<OffsetResetLine> ParseOffsetResetLine(std::string_view text) {
  static constexpr std::string_view kMark = "]: offset reset (at offset ";
  const std::size_t mark = text.find(kMark);
  if (mark == std::string_view::npos) return std::nullopt;
  // "<topic> [<partition>" before the mark, after librdkafka's "[thrd:...]: " prefix.
  const std::size_t open = text.rfind(" [", mark);
  if (open == std::string_view::npos) return std::nullopt;
  // Without a "]: " prefix the topic starts at the beginning of the text.
  std::size_t topic_start = text.rfind("]: ", open);
  topic_start = topic_start == std::string_view::npos ? 0 : topic_start + 3;
  OffsetResetLine out;
  out.topic = std::string(text.substr(topic_start, open - topic_start));
  std::optional<int32_t> partition = ParseNumber<int32_t>(text.substr(open + 2, mark - open - 2));
  if (out.topic.empty() || !partition) return std::nullopt;
  out.partition = *partition;

  // "<lost>[, broker N]) to [cached ]<target>[ offset <new>]: <reason>"
  std::string_view rest = text.substr(mark + kMark.size());
  const std::size_t lost_end = rest.find_first_of(",)");
  if (lost_end == std::string_view::npos) return std::nullopt;
  // Text that is no number leaves `lost` empty without rejecting the line, whereas a bad partition
  // above does reject it.
  out.lost = ParseNumber<int64_t>(rest.substr(0, lost_end));
  static constexpr std::string_view kTo = ") to ";
  // Starts at lost_end because that character may itself be the ")" of the mark, when no broker is
  // named.
  const std::size_t to = rest.find(kTo, lost_end);
  if (to == std::string_view::npos) return std::nullopt;
  std::string_view target = rest.substr(to + kTo.size());
  target = target.substr(0, target.find(": "));
  if (target.starts_with("cached ")) target.remove_prefix(7);
  const std::size_t space = target.rfind(' ');
  // The last word is tried as the offset: "cached BEGINNING offset 5400" gives next 5400 and
  // target "BEGINNING", while a bare "END" is no number and leaves next empty.
  out.next = ParseNumber<int64_t>(space == std::string_view::npos ? target : target.substr(space + 1));
  out.target = std::string(target.substr(0, target.find(' ')));
  return out;
}

bool OffsetResets::OnClientLine(std::string_view text) {
  std::optional<OffsetResetLine> line = ParseOffsetResetLine(text);
  if (!line) return false;
  if (line->next) {
    Report(line->topic, line->partition, line->lost, *line->next);
  } else {
    base::MutexLock lock(mu_);
    waiting_[{line->topic, line->partition}] = *line;
  }
  return true;
}

void OffsetResets::OnStats(const std::vector<PartitionStats>& partitions) {
  std::vector<std::pair<OffsetResetLine, int64_t>> known;
  {
    base::MutexLock lock(mu_);
    for (const PartitionStats& p : partitions) {
      ResetsCounter(p.topic, p.partition);
      SkippedCounter(p.topic, p.partition);
      auto it = waiting_.find({p.topic, p.partition});
      if (it == waiting_.end()) continue;
      const int64_t end = it->second.target == "END" ? p.hi_offset : p.lo_offset;
      // A negative offset is not a usable position, so the reset stays in waiting_ for a later
      // call.
      if (end < 0) continue;
      // Collected here and reported after the lock is released, so that logging does not hold up
      // OnClientLine.
      known.emplace_back(std::move(it->second), end);
      waiting_.erase(it);
    }
  }
  for (const auto& [line, next] : known) Report(line.topic, line.partition, line.lost, next);
}

// Counts one reset and the offsets between the two positions: lost 1200 and next 5400 give 4200
// skipped. With an unknown lost position the reset still counts, with 0 skipped.
void OffsetResets::Report(const std::string& topic, int32_t partition, std::optional<int64_t> lost,
                          int64_t next) {
  // A position beyond the partition's end moves back: nothing is skipped then.
  const int64_t skipped = lost && next > *lost ? next - *lost : 0;
  ResetsCounter(topic, partition).Inc();
  SkippedCounter(topic, partition).Inc(static_cast<uint64_t>(skipped));
  Log()->Errorf("[{}] kafka offset reset on {} [{}]: position {} no longer held, continuing at {}: {} messages skipped",
                group_id_, topic, partition, lost ? std::to_string(*lost) : std::string("unknown"), next, skipped);
}

}  // namespace rampart::kafka
