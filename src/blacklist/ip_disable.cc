/*
 * Turns an address into a device query and its rows into batches for a DeviceWriter.
 * DisableDevices runs in a fixed order: query, never-ban lookup, batching, cap check, write. Each
 * step before the write can end the call, so an early return leaves the blacklist untouched. The
 * batches are all built before the first is written, which is what lets the cap judge the call as
 * a whole.
 */
#include "blacklist/ip_disable.h"

#include <unordered_map>
#include <unordered_set>

#include "logging/logger.h"

namespace rampart::blacklist {
namespace {

// A search-statement value in double quotes: backslashes first, then quotes.
std::string QuoteSearchValue(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A SQL string literal: single quotes doubled.
std::string QuoteSqlLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Whether `v` can stand in a search statement: the splitter between search
// and SQL parts is not known to honour quotes, and control characters have no
// documented escape there.
bool SafeInSearch(std::string_view v) {
  // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would compare below
  // 0x20.
  for (unsigned char c : v) {
    if (c == '|' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

using Batch = std::unordered_map<std::string, std::string>;

}  // namespace

std::string BuildDeviceQuery(std::string_view ip) {
  // With "*" the search part matches everything and the SQL where clause alone narrows the rows to
  // `ip`.
  std::string search = SafeInSearch(ip) ? "hallip:" + QuoteSearchValue(ip) : "*";
  return search + " | select distinct devicecode where hallip = " + QuoteSqlLiteral(ip) + " order by devicecode";
}

std::string RefusedText(size_t found, int64_t max_devices) {
  return "refused: " + std::to_string(found) + " devices exceed decisions.max_devices " +
         std::to_string(max_devices);
}

Status DisableDevices(std::string_view ip, int64_t now, const DeviceQuery& query, DeviceWriter& writer,
                      IPDisableOutcome& out, const DisableLimits& limits) {
  Result<logstore::Rows> rows = query(BuildDeviceQuery(ip), now - kLookBackSeconds, now);
  if (!rows.has_value()) {
    out.status = -1;
    out.msg = rows.error().message();
    return rows.error();
  }
  LOG_INFO("need add {} blacklist userweight", rows->size());
  Result<std::unordered_set<std::string>> never_ban = writer.NeverBan();
  if (!never_ban.has_value()) return never_ban.error();

  // Rows become batches of at most 100 (a code repeated within a batch is one
  // field); every batch is then written, pipelined on one connection.
  std::vector<redis::HashFields> batches;
  Batch batch;
  size_t in_batch = 0;
  size_t total = 0;
  auto flush = [&] {
    redis::HashFields fields;
    fields.reserve(batch.size());
    for (auto& [code, weight] : batch) fields.emplace_back(code, std::move(weight));
    batches.push_back(std::move(fields));
    batch.clear();
  };
  for (const logstore::Rows::Row row : *rows) {
    std::optional<std::string_view> code = row.Get("devicecode");
    // Tested before trimming: a code of blanks only passes and becomes the empty field name.
    if (!code || code->empty()) continue;
    std::string trimmed(TrimBlanks(*code));
    if (never_ban->contains(trimmed)) {
      ++out.skipped;
      continue;
    }
    batch[std::move(trimmed)] = kBlacklistWeight;
    // Counts rows, not distinct codes: 100 rows with one code repeated close a batch of 99 fields.
    if (++in_batch == kBatchSize) {
      flush();
      in_batch = 0;
    }
    ++total;
  }
  // The remainder: 250 rows flush twice in the loop and leave 50 here; no rows give no batch.
  if (!batch.empty()) flush();
  for (const redis::HashFields& b : batches) out.found += b.size();
  // The cap itself is allowed: 250 devices pass a cap of 250, 251 do not.
  if (limits.max_devices > 0 && out.found > static_cast<size_t>(limits.max_devices)) {
    out.refused = true;
    return Status::FailedPrecondition(RefusedText(out.found, limits.max_devices));
  }

  Status kept;
  std::vector<Status> results = writer.Write(batches, out.skipped);
  for (size_t i = 0; i < batches.size(); ++i) {
    // A writer that answers for fewer batches than it was given has the rest counted as failed.
    const Status& result = i < results.size() ? results[i] : Status::Internal("redis: no reply");
    if (result.ok()) {
      out.written += batches[i].size();
      continue;
    }
    for (const auto& [code, weight] : batches[i]) {
      LOG_ERROR("failed add blacklist user to userweight, devicecode: {}, error: {}", code, result.message());
    }
    if (kept.ok()) kept = result;
  }
  // Counts the rows put into batches, whatever became of them: with the middle batch of 250 rows
  // lost it says 250, while out.written is 150.
  out.msg = "successfully added " + std::to_string(total) + " user to blacklist";
  LOG_INFO("{}", out.msg);
  return kept;
}

}  // namespace rampart::blacklist
