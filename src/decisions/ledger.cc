#include "decisions/ledger.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string_view>
#include <unordered_set>

#include "decisions/scripts.h"

namespace rampart::decisions {
namespace {

constexpr size_t kLiftBatch = 100;
constexpr int64_t kExpiredPerSweep = 100;

// The SHA1 under which the server caches a script (EVALSHA's argument).
std::string ScriptSha(std::string_view script) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

const std::string& BanSha() {
  static const std::string sha = ScriptSha(kBanScript);
  return sha;
}
const std::string& LiftSha() {
  static const std::string sha = ScriptSha(kLiftScript);
  return sha;
}

int64_t ToInt(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoll(s);
  } catch (...) {
    return 0;
  }
}

// A hash reply (HGETALL) as a map.
std::map<std::string, std::string> ToMap(const redis::Reply& r) {
  std::map<std::string, std::string> m;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) m[r.elements[i].str] = r.elements[i + 1].str;
  return m;
}

Decision FromRecord(const std::map<std::string, std::string>& m) {
  auto get = [&](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  Decision d;
  d.id = get("id");
  d.time = ToInt(get("time"));
  d.ip = get("ip");
  d.caller = get("caller");
  d.ext = get("ext");
  d.count = ToInt(get("count"));
  d.skipped = ToInt(get("skipped"));
  d.expires = ToInt(get("expires"));
  d.state = get("state");
  d.lifted_by = get("lifted_by");
  d.lifted_at = ToInt(get("lifted_at"));
  d.lift.restored = ToInt(get("restored"));
  d.lift.removed = ToInt(get("removed"));
  d.lift.covered = ToInt(get("covered"));
  d.lift.changed = ToInt(get("changed"));
  return d;
}

}  // namespace

std::string NewDecisionId(int64_t now) {
  thread_local std::mt19937 gen{std::random_device{}()};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld-%08x", static_cast<long long>(now), static_cast<unsigned>(gen()));
  return buf;
}

Ledger::Ledger(redis::Client& redis, Options options) : redis_(redis), options_(std::move(options)) {}

Result<std::unordered_set<std::string>> Ledger::NeverBan() {
  std::unordered_set<std::string> out(options_.never_ban.begin(), options_.never_ban.end());
  ASSIGN_OR_RETURN(redis::Reply members, redis_.Run({"SMEMBERS", Key("never_ban")}));
  for (const redis::Reply& m : members.elements) out.insert(m.str);
  return out;
}

BanOutcome Ledger::Ban(const BanRequest& request, const std::vector<redis::HashFields>& batches, int64_t skipped) {
  BanOutcome out;
  out.id = NewDecisionId(request.now);
  const std::string record = DecisionKey(out.id);
  const std::string devices = DevicesKey(out.id);
  int64_t count = 0;
  for (const redis::HashFields& b : batches) count += static_cast<int64_t>(b.size());
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(options_.ban_ttl).count();
  const int64_t expires = ttl > 0 ? request.now + ttl : 0;

  // The decision is active before its first device is banned, so that a lift of
  // an earlier decision running meanwhile sees it as covering that device.
  std::vector<redis::Command> cmds;
  cmds.reserve(batches.size() + 6);
  cmds.push_back({"HSET", record, "id", out.id, "time", std::to_string(request.now), "ip", request.ip, "caller",
                  request.caller, "ext", request.ext, "count", std::to_string(count), "skipped",
                  std::to_string(skipped), "expires", std::to_string(expires), "state", "active"});
  cmds.push_back({"SADD", Key("active"), out.id});
  const int64_t order = request.now_ms != 0 ? request.now_ms : request.now * 1000;
  cmds.push_back({"ZADD", Key("decisions"), std::to_string(order), out.id});
  if (expires > 0) cmds.push_back({"ZADD", Key("expiry"), std::to_string(expires), out.id});
  cmds.push_back({"SCRIPT", "LOAD", kBanScript});
  const size_t first_batch = cmds.size();
  std::vector<size_t> index(batches.size(), 0);
  // A code met in an earlier batch is banned and recorded there already: sent
  // again, it would record the ban itself as its previous weight.
  std::unordered_set<std::string_view> seen;
  seen.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < batches.size(); ++i) {
    redis::Command c;
    c.reserve(batches[i].size() + 6);
    c.insert(c.end(), {"EVALSHA", BanSha(), "2", options_.weight_key, devices, options_.banned_weight});
    for (const auto& field : batches[i]) {
      if (seen.insert(field.first).second) c.push_back(field.first);
    }
    if (c.size() == 6) continue;
    index[i] = cmds.size();
    cmds.push_back(std::move(c));
  }

  std::vector<Result<redis::Reply>> replies = redis_.Pipeline(cmds);
  out.batches.resize(batches.size());
  for (size_t i = 0; i < batches.size(); ++i) {
    if (index[i] >= first_batch) out.batches[i] = replies[index[i]].error();
  }
  if (!replies.front().has_value()) out.id.clear();  // nothing was recorded
  return out;
}

Result<LiftCounts> Ledger::Lift(const std::string& id, const std::string& by, int64_t now) {
  // Removing the id from the active set is the claim: only one caller gets 1.
  std::vector<Result<redis::Reply>> r = redis_.Pipeline({{"SREM", Key("active"), id}, {"ZREM", Key("expiry"), id}});
  if (!r[0].has_value()) return r[0].error();
  if (r[0]->integer != 1) return Status::NotFound("decision " + id + " is unknown or lifted already");
  return LiftClaimed(id, by, now);
}

Result<LiftCounts> Ledger::LiftClaimed(const std::string& id, const std::string& by, int64_t now) {
  ASSIGN_OR_RETURN(redis::Reply codes, redis_.Run({"HKEYS", DevicesKey(id)}));
  std::vector<redis::Command> cmds{{"SCRIPT", "LOAD", kLiftScript}};
  for (size_t i = 0; i < codes.elements.size(); i += kLiftBatch) {
    redis::Command c{"EVALSHA", LiftSha(), "3", options_.weight_key, Key("active"), DevicesKey(id),
                     options_.banned_weight, Key("decision:"), id};
    for (size_t j = i; j < std::min(codes.elements.size(), i + kLiftBatch); ++j) c.push_back(codes.elements[j].str);
    cmds.push_back(std::move(c));
  }
  LiftCounts counts;
  Status first;
  std::vector<Result<redis::Reply>> replies = redis_.Pipeline(cmds);
  for (size_t i = 1; i < replies.size(); ++i) {
    if (!replies[i].has_value()) {
      if (first.ok()) first = replies[i].error();
      continue;
    }
    const auto& e = replies[i]->elements;
    if (e.size() != 4) continue;
    counts.restored += e[0].integer;
    counts.removed += e[1].integer;
    counts.covered += e[2].integer;
    counts.changed += e[3].integer;
  }
  Result<redis::Reply> recorded = redis_.Run(
      {"HSET", DecisionKey(id), "state", "lifted", "lifted_by", by, "lifted_at", std::to_string(now), "restored",
       std::to_string(counts.restored), "removed", std::to_string(counts.removed), "covered",
       std::to_string(counts.covered), "changed", std::to_string(counts.changed)});
  if (first.ok() && !recorded.has_value()) first = recorded.error();
  if (!first.ok()) {
    // Handed back to be lifted again at the next sweep: a device lifted already
    // no longer holds the banned weight, so a second pass leaves it alone.
    (void)redis_.Pipeline({{"SADD", Key("active"), id}, {"ZADD", Key("expiry"), std::to_string(now), id}});
    return first;
  }
  return counts;
}

Result<std::vector<std::pair<std::string, LiftCounts>>> Ledger::LiftExpired(int64_t now) {
  std::vector<std::pair<std::string, LiftCounts>> lifted;
  ASSIGN_OR_RETURN(redis::Reply due, redis_.Run({"ZRANGEBYSCORE", Key("expiry"), "-inf", std::to_string(now),
                                                  "LIMIT", "0", std::to_string(kExpiredPerSweep)}));
  for (const redis::Reply& id : due.elements) {
    Result<LiftCounts> counts = Lift(id.str, "expiry", now);
    if (counts.has_value()) {
      lifted.emplace_back(id.str, *counts);
    } else if (counts.error().code() != StatusCode::kNotFound) {
      return counts.error();  // claimed by another instance: NotFound, skipped
    }
  }
  return lifted;
}

Result<std::vector<Decision>> Ledger::List(const std::string& ip, int64_t since) {
  ASSIGN_OR_RETURN(redis::Reply ids,
                   redis_.Run({"ZREVRANGEBYSCORE", Key("decisions"), "+inf", std::to_string(since * 1000)}));
  std::vector<redis::Command> cmds;
  for (const redis::Reply& id : ids.elements) cmds.push_back({"HGETALL", DecisionKey(id.str)});
  std::vector<Decision> out;
  for (Result<redis::Reply>& r : redis_.Pipeline(cmds)) {
    if (!r.has_value()) return r.error();
    Decision d = FromRecord(ToMap(*r));
    if (d.id.empty() || (!ip.empty() && d.ip != ip)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

Result<Decision> Ledger::Show(const std::string& id) {
  std::vector<Result<redis::Reply>> r = redis_.Pipeline({{"HGETALL", DecisionKey(id)}, {"HGETALL", DevicesKey(id)}});
  for (const auto& x : r) {
    if (!x.has_value()) return x.error();
  }
  Decision d = FromRecord(ToMap(*r[0]));
  if (d.id.empty()) return Status::NotFound("decision " + id + " is unknown");
  for (const auto& [code, prev] : ToMap(*r[1])) {
    Decision::Device dev{code, !prev.empty(), prev.empty() ? std::string() : prev.substr(1)};
    d.devices.push_back(std::move(dev));
  }
  return d;
}

Result<UnbanOutcome> Ledger::Unban(const std::string& code, int64_t now, const std::string& by) {
  ASSIGN_OR_RETURN(redis::Reply r, redis_.Run({"EVAL", kUnbanScript, "2", options_.weight_key, Key("active"),
                                               options_.banned_weight, Key("decision:"), code}));
  UnbanOutcome out;
  if (r.elements.size() == 2) {
    out.restored = r.elements[0].integer == 1;
    if (out.restored) {
      out.weight = r.elements[1].str;
    } else {
      out.removed = r.elements[1].integer;
    }
  }
  Status audited = Audit({{"action", "unban"}, {"code", code}, {"by", by}, {"time", std::to_string(now)},
                          {"outcome", out.restored ? "restored" : "removed"}});
  if (!audited.ok()) return audited;
  return out;
}

Status Ledger::Audit(const std::vector<std::pair<std::string, std::string>>& fields) {
  redis::Command c{"XADD", Key("audit"), "*"};
  for (const auto& [k, v] : fields) {
    c.push_back(k);
    c.push_back(v);
  }
  Result<redis::Reply> r = redis_.Run(c);
  return r.error();
}

}  // namespace rampart::decisions
