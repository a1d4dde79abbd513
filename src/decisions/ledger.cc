#include "decisions/ledger.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <string_view>
#include <unordered_set>

#include "decisions/scripts.h"

namespace rampart::decisions {
namespace {

// Devices per script call. The server runs nothing else while a script runs, so a large decision
// is split to let other clients in between.
constexpr size_t kLiftBatch = 100;
// The limit applies to each of the two queries in LiftExpired, so one sweep takes up to 100
// unfinished lifts and 100 expired decisions; the rest stay in their sets for a later call.
constexpr int64_t kExpiredPerSweep = 100;
// A decision not recorded this long after it was made is taken as its instance
// having ended while recording it.
constexpr int64_t kRecordingGraceSeconds = 30;
// How long a lift or unban waits for decisions being recorded.
constexpr int kIndexAttempts = 500;
// 500 waits of 20 ms are about 10 seconds. LiftLeased can wait that long for its own decision and
// again in RunIndexed for others, so keep the sum well below kLiftLeaseSeconds (60) when changing
// either value.
constexpr std::chrono::milliseconds kIndexRetryDelay{20};

// The SHA1 under which the server caches a script (EVALSHA's argument). Scripts run in
// pipelines of many calls are loaded once and called by it; single calls use EVAL.
std::string ScriptSha(std::string_view script) {
  // Each byte becomes two lower-case digits, with a leading zero where needed (10 gives "0a"), so
  // the result has 40 characters. The third char of the small buffer is for the terminating zero.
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

// The SHA of one of the ledger's scripts, worked out once.
template <const char* kScript>
const std::string& Sha() {
  // The script is a template argument, so each script has its own static. Its initialisation is
  // thread-safe, and the reference stays valid until the program ends.
  static const std::string sha = ScriptSha(kScript);
  return sha;
}

// Empty, non-numeric and out-of-range text reads as 0, so a field missing from a record gets the
// same value as a stored 0.
int64_t ToInt(const std::string& s) {
  try {
    return s.empty() ? 0 : std::stoll(s);
  } catch (...) {
    return 0;
  }
}

// Alternating names and values (HGETALL, a decision's list) as a map; a name
// met again keeps its first value.
std::map<std::string, std::string> ToMap(const redis::Reply& r) {
  // A last name without a value is dropped. For a code listed twice, as in a, "=5", a, "=-1",
  // emplace keeps "=5", the weight from before the ban.
  std::map<std::string, std::string> m;
  for (size_t i = 0; i + 1 < r.elements.size(); i += 2) m.emplace(r.elements[i].str, r.elements[i + 1].str);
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
  d.caller_name = get("caller_name");
  d.ext = get("ext");
  d.count = ToInt(get("count"));
  d.skipped = ToInt(get("skipped"));
  d.expires = ToInt(get("expires"));
  d.repeat = ToInt(get("repeat"));
  d.parent = get("parent");
  const std::string escalated = get("escalated");  // "id,id,..."
  for (size_t start = 0; start < escalated.size();) {
    size_t comma = escalated.find(',', start);
    if (comma == std::string::npos) comma = escalated.size();
    d.escalated.push_back(escalated.substr(start, comma - start));
    start = comma + 1;
  }
  d.state = get("state");
  d.lifted_by = get("lifted_by");
  d.lifted_at = ToInt(get("lifted_at"));
  d.lift.restored = ToInt(get("restored"));
  d.lift.removed = ToInt(get("removed"));
  d.lift.covered = ToInt(get("covered"));
  d.lift.changed = ToInt(get("changed"));
  return d;
}

int64_t CountOf(const std::vector<redis::HashFields>& batches) {
  int64_t count = 0;
  for (const redis::HashFields& b : batches) count += static_cast<int64_t>(b.size());
  return count;
}

// The HSET of a decision's record.
redis::Command RecordCommand(const std::string& record, const std::string& id, const BanRequest& request,
                             int64_t count, int64_t skipped, int64_t expires, const char* state) {
  redis::Command c{"HSET", record, "id", id, "time", std::to_string(request.now), "ip", request.ip, "caller",
                   request.caller, "ext", request.ext, "count", std::to_string(count), "skipped",
                   std::to_string(skipped), "expires", std::to_string(expires), "state", state};
  if (!request.caller_name.empty()) {
    c.push_back("caller_name");
    c.push_back(request.caller_name);
  }
  return c;
}

}  // namespace

// Each thread has its own generator, so no lock is needed. The result also serves as the token of
// a lease, where it just has to differ from other tokens.
std::string NewDecisionId(int64_t now) {
  thread_local std::mt19937 gen{std::random_device{}()};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld-%08x", static_cast<long long>(now), static_cast<unsigned>(gen()));
  return buf;
}

Ledger::Ledger(redis::Client& redis, Options options) : redis_(redis), options_(std::move(options)) {}

Result<std::unordered_set<std::string>> Ledger::NeverBan() {
  std::unordered_set<std::string> out(options_.never_ban.begin(), options_.never_ban.end());
  ASSIGN_OR_RETURN(redis::Reply members, redis_.Run({"SMEMBERS", Key("never_ban")}, redis::Writes::kNone));
  for (const redis::Reply& m : members.elements) out.insert(m.str);
  return out;
}

int64_t BanSeconds(const Options& options, int64_t earlier) {
  const int64_t base = std::chrono::duration_cast<std::chrono::seconds>(options.ban_ttl).count();
  if (base <= 0 || earlier <= 0 || options.repeat_factor <= 1) return base;
  const double cap = options.repeat_max_ttl.count() > 0
                         ? static_cast<double>(options.repeat_max_ttl.count()) / 1000.0
                         : 1e15;  // past any time a Unix second can hold
  const double seconds = std::min(cap, static_cast<double>(base) * std::pow(options.repeat_factor, earlier));
  return std::max(base, static_cast<int64_t>(std::llround(seconds)));
}

bool Ledger::Escalates() const {
  return options_.repeat_factor > 1 && options_.repeat_window.count() > 0 && options_.ban_ttl.count() > 0;
}

Result<std::vector<std::vector<int64_t>>> Ledger::EarlierBans(const std::vector<redis::HashFields>& batches,
                                                               int64_t now_ms) {
  const std::string member = NewDecisionId(now_ms / 1000);
  const std::string now = std::to_string(now_ms);
  const std::string window = std::to_string(options_.repeat_window.count());
  std::vector<redis::Command> cmds{{"SCRIPT", "LOAD", kHistoryScript}};
  for (const redis::HashFields& b : batches) {
    redis::Command c{"EVALSHA", Sha<kHistoryScript>(), std::to_string(b.size())};
    for (const auto& [code, weight] : b) c.push_back(Key("history:") + code);
    c.insert(c.end(), {now, window, member});
    cmds.push_back(std::move(c));
  }
  std::vector<Result<redis::Reply>> replies = redis_.Pipeline(cmds);
  std::vector<std::vector<int64_t>> out;
  for (size_t i = 0; i < batches.size(); ++i) {
    const Result<redis::Reply>& r = replies[i + 1];
    if (!r.has_value()) return r.error();
    if (r->elements.size() != batches[i].size()) return Status::Internal("decisions: unexpected history reply");
    std::vector<int64_t> counts;
    for (const redis::Reply& e : r->elements) counts.push_back(e.integer);
    out.push_back(std::move(counts));
  }
  return out;
}

BanOutcome Ledger::Ban(const BanRequest& request, const std::vector<redis::HashFields>& batches, int64_t skipped) {
  if (!Escalates()) return BanOne(request, batches, skipped, BanSeconds(options_, 0), 0, "");
  const int64_t now_ms = request.now_ms != 0 ? request.now_ms : request.now * 1000;
  Result<std::vector<std::vector<int64_t>>> earlier = EarlierBans(batches, now_ms);
  if (!earlier.has_value()) {
    // Without the history every device is a first offender; the ban itself matters more.
    return BanOne(request, batches, skipped, BanSeconds(options_, 0), 0, "");
  }
  // The devices by their count of earlier bans, each original batch split in
  // order, so that every status maps back to the batch it came from.
  struct Part {
    std::vector<redis::HashFields> batches;
    std::vector<size_t> origin;  // original batch of each
  };
  std::map<int64_t, Part> parts;
  for (size_t i = 0; i < batches.size(); ++i) {
    std::map<int64_t, redis::HashFields> split;
    for (size_t j = 0; j < batches[i].size(); ++j) split[(*earlier)[i][j]].push_back(batches[i][j]);
    for (auto& [n, fields] : split) {
      parts[n].batches.push_back(std::move(fields));
      parts[n].origin.push_back(i);
    }
  }
  if (parts.empty()) return BanOne(request, batches, skipped, BanSeconds(options_, 0), 0, "");
  BanOutcome out;
  out.batches.resize(batches.size());
  // The first decision recorded (fewest earlier bans) stands for the call: it
  // carries the skipped count, and the others name it as their parent.
  for (auto& [n, part] : parts) {
    BanOutcome one =
        BanOne(request, part.batches, out.id.empty() ? skipped : 0, BanSeconds(options_, n), n, out.id);
    for (size_t k = 0; k < part.origin.size(); ++k) {
      Status& kept = out.batches[part.origin[k]];
      if (kept.ok() && k < one.batches.size()) kept = one.batches[k];
    }
    if (one.id.empty()) continue;
    if (out.id.empty()) {
      out.id = one.id;
    } else {
      out.escalated.push_back(one.id);
    }
  }
  if (!out.escalated.empty()) {
    std::string list;
    for (const std::string& id : out.escalated) list += (list.empty() ? "" : ",") + id;
    (void)redis_.Run({"HSET", DecisionKey(out.id), "escalated", list});
  }
  return out;
}

BanOutcome Ledger::BanOne(const BanRequest& request, const std::vector<redis::HashFields>& batches,
                          int64_t skipped, int64_t ttl, int64_t repeat, const std::string& parent) {
  BanOutcome out;
  out.id = NewDecisionId(request.now);
  const std::string record = DecisionKey(out.id);
  const int64_t count = CountOf(batches);
  const int64_t expires = ttl > 0 ? request.now + ttl : 0;

  // The decision is active before its first device is banned, so that a lift of
  // an earlier decision running meanwhile waits until it is recorded.
  std::vector<redis::Command> cmds;
  cmds.push_back(RecordCommand(record, out.id, request, count, skipped, expires, "active"));
  if (repeat > 0) cmds.back().insert(cmds.back().end(), {"repeat", std::to_string(repeat)});
  if (!parent.empty()) cmds.back().insert(cmds.back().end(), {"parent", parent});
  cmds.push_back({"SADD", Key("active"), out.id});
  const int64_t order = request.now_ms != 0 ? request.now_ms : request.now * 1000;
  cmds.push_back({"ZADD", Key("decisions"), std::to_string(order), out.id});
  if (expires > 0) cmds.push_back({"ZADD", Key("expiry"), std::to_string(expires), out.id});

  std::vector<Result<redis::Reply>> head = redis_.Pipeline(cmds, redis::Writes::kRepeatable);
  out.batches.resize(batches.size());
  if (!head.front().has_value()) {
    out.id.clear();  // nothing was recorded, nothing is written
    for (size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i].empty()) out.batches[i] = head.front().error();
    }
    return out;
  }

  // Two pipelined round trips, each of which may be sent again whole on a new
  // master. First, per batch, the codes appended to the decision's pending
  // list and an HMGET of their previous weights; nothing is banned yet, so a
  // second pass reads the same weights. Then, per batch, the codes with their
  // previous weights appended to the decision's list and the HMSET. The server
  // runs (and a replica receives) a pipeline in order, so on any master a
  // device holds the banned weight only after its previous weight is recorded;
  // a second pass appends the same pairs again and the first pair counts (the
  // index and Show take the first), as for a code met again in a later batch.
  // Should this instance end before the list is written, the pending list
  // still lets the decision lift what it banned.
  const std::string_view weight_key = options_.weight_key;
  const std::string pending_key = PendingKey(out.id);
  std::vector<redis::CommandView> reads;
  reads.reserve(2 * batches.size());
  std::vector<size_t> index(batches.size(), SIZE_MAX);  // of the batch's HMGET
  for (size_t i = 0; i < batches.size(); ++i) {
    if (batches[i].empty()) continue;
    redis::CommandView pend{"RPUSH", pending_key};
    redis::CommandView get{"HMGET", weight_key};
    pend.reserve(batches[i].size() + 2);
    get.reserve(batches[i].size() + 2);
    for (const auto& [code, weight] : batches[i]) {
      pend.push_back(code);
      get.push_back(code);
    }
    reads.push_back(std::move(pend));
    index[i] = reads.size();
    reads.push_back(std::move(get));
  }
  std::vector<Result<redis::Reply>> previous = redis_.PipelineViews(reads, redis::Writes::kRepeatable);

  const std::string list_key = ListKey(out.id);
  std::vector<std::string> encoded;  // "=" + weight; stable: reserved for every code
  encoded.reserve(static_cast<size_t>(count));
  std::vector<redis::CommandView> writes;
  std::vector<size_t> written(batches.size(), SIZE_MAX);  // of the batch's list append
  for (size_t i = 0; i < batches.size(); ++i) {
    if (index[i] == SIZE_MAX) continue;
    const Result<redis::Reply>& got = previous[index[i]];
    out.batches[i] = previous[index[i] - 1].error();
    if (out.batches[i].ok()) out.batches[i] = got.error();
    if (out.batches[i].ok() && got->elements.size() != batches[i].size()) {
      out.batches[i] = Status::Internal("redis: HMGET gave " + std::to_string(got->elements.size()) + " weights for " +
                                        std::to_string(batches[i].size()) + " devices");
    }
    if (!out.batches[i].ok()) continue;  // its previous weights are unknown: not banned
    redis::CommandView push{"RPUSH", list_key};
    redis::CommandView set{"HMSET", weight_key};
    push.reserve(2 * batches[i].size() + 2);
    set.reserve(2 * batches[i].size() + 2);
    for (size_t j = 0; j < batches[i].size(); ++j) {
      const auto& [code, weight] = batches[i][j];
      push.push_back(code);
      const redis::Reply& prev = got->elements[j];
      if (prev.is_nil()) {
        push.emplace_back();
      } else {
        encoded.push_back("=" + prev.str);
        push.push_back(encoded.back());
      }
      set.push_back(code);
      set.push_back(weight);
    }
    written[i] = writes.size();
    writes.push_back(std::move(push));
    writes.push_back(std::move(set));
  }
  std::vector<Result<redis::Reply>> replies = redis_.PipelineViews(writes, redis::Writes::kRepeatable);
  bool listed = true;
  for (size_t i = 0; i < batches.size(); ++i) {
    if (written[i] == SIZE_MAX) continue;
    listed &= replies[written[i]].has_value();
    out.batches[i] = replies[written[i]].error();
    if (out.batches[i].ok()) out.batches[i] = replies[written[i] + 1].error();
  }
  // Recorded only when every list append landed; otherwise the pending list
  // stays, and once the grace time has passed the decision lifts its pending
  // devices as having had no previous weight.
  if (listed) {
    (void)redis_.Pipeline({{"HSET", record, "recorded", "1"}, {"UNLINK", pending_key}}, redis::Writes::kRepeatable);
  }
  return out;
}

Result<std::string> Ledger::Simulate(const BanRequest& request, const std::vector<redis::HashFields>& batches,
                                    int64_t skipped) {
  const std::string id = NewDecisionId(request.now);
  const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(options_.ban_ttl).count();
  // Not in the active or expiry sets: no lift or unban ever sees it.
  std::vector<redis::Command> cmds;
  cmds.push_back(RecordCommand(DecisionKey(id), id, request, CountOf(batches), skipped,
                               ttl > 0 ? request.now + ttl : 0, "simulated"));
  cmds.back().insert(cmds.back().end(), {"simulated", "1", "recorded", "1"});
  const int64_t order = request.now_ms != 0 ? request.now_ms : request.now * 1000;
  cmds.push_back({"ZADD", Key("decisions"), std::to_string(order), id});
  for (const redis::HashFields& b : batches) {
    if (b.empty()) continue;
    redis::Command get{"HMGET", options_.weight_key};
    for (const auto& [code, weight] : b) get.push_back(code);
    cmds.push_back(std::move(get));
  }
  std::vector<Result<redis::Reply>> replies = redis_.Pipeline(cmds);
  for (const Result<redis::Reply>& r : replies) RETURN_IF_ERROR(r.error());
  // The weights each device would have been lifted back to.
  redis::Command push{"RPUSH", ListKey(id)};
  size_t reply = 2;
  for (const redis::HashFields& b : batches) {
    if (b.empty()) continue;
    const redis::Reply& got = *replies[reply++];
    for (size_t j = 0; j < b.size() && j < got.elements.size(); ++j) {
      push.push_back(b[j].first);
      push.push_back(got.elements[j].is_nil() ? std::string() : "=" + got.elements[j].str);
    }
  }
  if (push.size() > 2) RETURN_IF_ERROR(redis_.Run(push).error());
  return id;
}

Status Ledger::EnsureIndexed(const std::string& id, int64_t now) {
  ASSIGN_OR_RETURN(redis::Reply state, redis_.Run({"HMGET", DecisionKey(id), "indexed", "recorded", "time"}));
  if (state.elements.size() != 3) return Status::Internal("decision " + id + ": unexpected reply");
  if (state.elements[0].str == "1") return Status::Ok();
  // A decision whose instance ended while recording it is indexed as far as it got.
  if (state.elements[1].str != "1" && now - ToInt(state.elements[2].str) < kRecordingGraceSeconds) {
    // Callers take Unavailable as the sign to sleep and try again. For a decision made at 1000 it
    // is returned up to now 1029; from 1030 on the decision is indexed from what is there.
    return Status::Unavailable("decision " + id + " is being recorded");
  }
  std::vector<Result<redis::Reply>> lists =
      redis_.Pipeline({{"LRANGE", ListKey(id), "0", "-1"}, {"LRANGE", PendingKey(id), "0", "-1"}});
  for (const Result<redis::Reply>& r : lists) RETURN_IF_ERROR(r.error());
  std::vector<std::string_view> pairs;  // code, previous weight, ...
  for (const redis::Reply& e : lists[0]->elements) pairs.push_back(e.str);
  // The codes added below come in pairs too, so a code left without its weight would shift all
  // that follow. The views point into lists, which must stay alive until the commands are built.
  if (pairs.size() % 2 != 0) pairs.pop_back();
  // Devices banned but not recorded (the instance ended first): their previous
  // weight is unknown, so their lift removes the field.
  if (state.elements[1].str != "1") {
    // These follow the recorded pairs, so a code found in both lists comes first with its known
    // weight, and the first one counts.
    for (const redis::Reply& e : lists[1]->elements) {
      pairs.push_back(e.str);
      pairs.push_back("");
    }
  }
  // The load goes ahead in the same pipeline, so the server knows the script by its SHA when the
  // calls arrive.
  std::vector<redis::Command> cmds{{"SCRIPT", "LOAD", kIndexScript}};
  // Codes and weights alternate, so the step is twice the batch size: 250 devices are 500 entries
  // and make calls of 100, 100 and 50 devices.
  for (size_t i = 0; i < pairs.size(); i += 2 * kLiftBatch) {
    redis::Command c{"EVALSHA", Sha<kIndexScript>(), "1", DevicesKey(id)};
    for (size_t j = i; j < pairs.size() && j < i + 2 * kLiftBatch; ++j) c.emplace_back(pairs[j]);
    cmds.push_back(std::move(c));
  }
  cmds.push_back({"HSET", DecisionKey(id), "indexed", "1"});
  for (const Result<redis::Reply>& r : redis_.Pipeline(cmds)) RETURN_IF_ERROR(r.error());
  return Status::Ok();
}

std::vector<Result<redis::Reply>> Ledger::RunIndexed(std::vector<redis::Command> commands, int64_t now) {
  // Replies keep the places of their commands, and pending holds the places still open. If command
  // 1 of three needs an index, places 0 and 2 are filled now, and the next round sends that one
  // command and puts its reply in place 1.
  std::vector<Result<redis::Reply>> out(commands.size(), Result<redis::Reply>(redis::Reply{}));
  std::vector<size_t> pending(commands.size());
  for (size_t i = 0; i < pending.size(); ++i) pending[i] = i;
  for (int attempt = 0; !pending.empty(); ++attempt) {
    std::vector<redis::Command> batch;
    for (size_t i : pending) batch.push_back(commands[i]);
    std::vector<Result<redis::Reply>> replies = redis_.Pipeline(batch);
    std::vector<size_t> again;
    // A set, because several batches may name the same decision, which then needs to be indexed
    // just once per round.
    std::unordered_set<std::string> unindexed;
    for (size_t k = 0; k < pending.size(); ++k) {
      const Result<redis::Reply>& r = replies[k];
      // An error is final and is not sent again. After the last attempt a {-1, id} reply is passed
      // on as it is, and the callers recognise it by its shape.
      if (r.has_value() && r->elements.size() == 2 && r->elements[0].integer == -1 && attempt < kIndexAttempts) {
        unindexed.insert(r->elements[1].str);
        again.push_back(pending[k]);
        continue;
      }
      out[pending[k]] = r;
    }
    bool waiting = false;
    for (const std::string& id : unindexed) {
      Status s = EnsureIndexed(id, now);
      waiting |= s.code() == StatusCode::kUnavailable;
    }
    // Without a decision still being recorded there is nothing to wait for, and the commands go
    // out again at once.
    if (waiting) std::this_thread::sleep_for(kIndexRetryDelay);
    pending = std::move(again);
  }
  return out;
}

Result<LiftCounts> Ledger::Lift(const std::string& id, const std::string& by, int64_t now) {
  ASSIGN_OR_RETURN(Lease lease, Claim(id, by, now));
  return LiftLeased(lease, now);
}

Result<Lease> Ledger::Claim(const std::string& id, const std::string& by, int64_t now) {
  // Claimed at 1000, the lease runs until 1060. The token ties the later batches and the closing
  // script to this claim, so a holder that was replaced can be told apart.
  Lease lease{id, NewDecisionId(now), by, now + kLiftLeaseSeconds};
  std::vector<Result<redis::Reply>> r = redis_.Pipeline(
      {{"SCRIPT", "LOAD", kClaimScript},
       {"EVALSHA", Sha<kClaimScript>(), "4", Key("active"), Key("expiry"), Key("lifting"), DecisionKey(id), id,
        std::to_string(lease.deadline), lease.token, by}});
  if (!r[1].has_value()) return r[1].error();
  if (r[1]->integer != 1) return Status::NotFound("decision " + id + " is unknown or lifted already");
  return lease;
}

Result<LiftCounts> Ledger::LiftLeased(const Lease& lease, int64_t now) {
  const std::string& id = lease.id;
  Status first;
  for (int attempt = 0;; ++attempt) {
    first = EnsureIndexed(id, now);
    if (first.code() != StatusCode::kUnavailable || attempt == kIndexAttempts) break;
    std::this_thread::sleep_for(kIndexRetryDelay);
  }
  Result<redis::Reply> codes = first.ok() ? redis_.Run({"HKEYS", DevicesKey(id)}) : Result<redis::Reply>(first);
  LiftCounts counts;
  bool lost = false;
  if (!codes.has_value()) {
    first = codes.error();
  } else {
    (void)redis_.Run({"SCRIPT", "LOAD", kLiftScript});
    std::vector<redis::Command> cmds;
    for (size_t i = 0; i < codes->elements.size(); i += kLiftBatch) {
      redis::Command c{"EVALSHA", Sha<kLiftScript>(), "4", options_.weight_key, Key("active"), DevicesKey(id),
                       DecisionKey(id), options_.banned_weight, Key("decision:"), id, lease.token};
      for (size_t j = i; j < std::min(codes->elements.size(), i + kLiftBatch); ++j) {
        c.push_back(codes->elements[j].str);
      }
      cmds.push_back(std::move(c));
    }
    for (const Result<redis::Reply>& r : RunIndexed(std::move(cmds), now)) {
      if (!r.has_value()) {
        if (first.ok()) first = r.error();
        continue;
      }
      const auto& e = r->elements;
      if (e.size() == 2 && e[0].integer == -2) {
        lost = true;
        continue;
      }
      if (e.size() != 4) {
        if (first.ok()) first = Status::Unavailable("decision " + id + ": another decision is still being recorded");
        continue;
      }
      counts.restored += e[0].integer;
      counts.removed += e[1].integer;
      counts.covered += e[2].integer;
      counts.changed += e[3].integer;
    }
  }
  const Status taken_over = Status::Aborted("decision " + id + ": its lift was taken over");
  if (lost) return taken_over;
  redis::Command end{"EVAL", kEndLiftScript, "2", Key("lifting"), DecisionKey(id), id, lease.token,
                     std::to_string(now)};
  if (!first.ok()) {
    // Given back to be taken over at the next sweep: a device lifted already
    // no longer holds the banned weight, so a second pass leaves it alone.
    (void)redis_.Run(end);
    return first;
  }
  for (const std::string& v : {std::string("state"), std::string("lifted"), std::string("lifted_by"), lease.by,
                               std::string("lifted_at"), std::to_string(now), std::string("restored"),
                               std::to_string(counts.restored), std::string("removed"),
                               std::to_string(counts.removed), std::string("covered"),
                               std::to_string(counts.covered), std::string("changed"),
                               std::to_string(counts.changed)}) {
    end.push_back(v);
  }
  ASSIGN_OR_RETURN(redis::Reply ended, redis_.Run(end));
  if (ended.integer != 1) return taken_over;
  return counts;
}

Result<std::vector<Lifted>> Ledger::LiftExpired(int64_t now) {
  std::vector<Lifted> lifted;
  const std::string until = std::to_string(now);
  std::vector<Result<redis::Reply>> due = redis_.Pipeline(
      {{"ZRANGEBYSCORE", Key("lifting"), "-inf", until, "LIMIT", "0", std::to_string(kExpiredPerSweep)},
       {"ZRANGEBYSCORE", Key("expiry"), "-inf", until, "LIMIT", "0", std::to_string(kExpiredPerSweep)}});
  for (const Result<redis::Reply>& r : due) {
    if (!r.has_value()) return r.error();
  }
  // Lifts left unfinished first: their devices have waited longest.
  for (const redis::Reply& id : due[0]->elements) {
    Lease lease{id.str, NewDecisionId(now), "", now + kLiftLeaseSeconds};
    ASSIGN_OR_RETURN(redis::Reply by,
                     redis_.Run({"EVAL", kReclaimScript, "2", Key("lifting"), DecisionKey(id.str), id.str,
                                 until, std::to_string(lease.deadline), lease.token}));
    if (by.is_nil()) continue;  // taken over by another instance meanwhile
    lease.by = by.str;
    Result<LiftCounts> counts = LiftLeased(lease, now);
    if (counts.has_value()) {
      lifted.push_back({id.str, lease.by, *counts});
    } else if (counts.error().code() != StatusCode::kAborted) {
      return counts.error();
    }
  }
  for (const redis::Reply& id : due[1]->elements) {
    Result<LiftCounts> counts = Lift(id.str, "expiry", now);
    if (counts.has_value()) {
      lifted.push_back({id.str, "expiry", *counts});
    } else if (counts.error().code() != StatusCode::kNotFound &&
               counts.error().code() != StatusCode::kAborted) {
      return counts.error();  // claimed or taken over by another instance: skipped
    }
  }
  return lifted;
}

Result<std::vector<Decision>> Ledger::List(const std::string& ip, int64_t since) {
  ASSIGN_OR_RETURN(redis::Reply ids, redis_.Run({"ZREVRANGEBYSCORE", Key("decisions"), "+inf",
                                                std::to_string(since * 1000)},
                                               redis::Writes::kNone));
  std::vector<redis::Command> cmds;
  for (const redis::Reply& id : ids.elements) cmds.push_back({"HGETALL", DecisionKey(id.str)});
  std::vector<Decision> out;
  for (Result<redis::Reply>& r : redis_.Pipeline(cmds, redis::Writes::kNone)) {
    if (!r.has_value()) return r.error();
    Decision d = FromRecord(ToMap(*r));
    if (d.id.empty() || (!ip.empty() && d.ip != ip)) continue;
    out.push_back(std::move(d));
  }
  return out;
}

Result<Decision> Ledger::Get(const std::string& id) {
  ASSIGN_OR_RETURN(redis::Reply r, redis_.Run({"HGETALL", DecisionKey(id)}));
  Decision d = FromRecord(ToMap(r));
  if (d.id.empty()) return Status::NotFound("decision " + id + " is unknown");
  return d;
}

Result<Decision> Ledger::Show(const std::string& id) {
  std::vector<Result<redis::Reply>> r =
      redis_.Pipeline({{"HGETALL", DecisionKey(id)}, {"HGETALL", DevicesKey(id)}, {"LRANGE", ListKey(id), "0", "-1"}},
                      redis::Writes::kNone);
  for (const auto& x : r) {
    if (!x.has_value()) return x.error();
  }
  const std::map<std::string, std::string> record = ToMap(*r[0]);
  Decision d = FromRecord(record);
  if (d.id.empty()) return Status::NotFound("decision " + id + " is unknown");
  // Once indexed, the hash is current (handed-over weights, unbanned devices gone).
  auto indexed = record.find("indexed");
  const bool from_hash = indexed != record.end() && indexed->second == "1";
  for (const auto& [code, prev] : ToMap(*r[from_hash ? 1 : 2])) {
    Decision::Device dev{code, !prev.empty(), prev.empty() ? std::string() : prev.substr(1)};
    d.devices.push_back(std::move(dev));
  }
  return d;
}

Result<UnbanOutcome> Ledger::Unban(const std::string& code, int64_t now, const std::string& by) {
  std::vector<Result<redis::Reply>> replies = RunIndexed(
      {{"EVAL", kUnbanScript, "2", options_.weight_key, Key("active"), options_.banned_weight,
        Key("decision:"), code}},
      now);
  ASSIGN_OR_RETURN(redis::Reply r, std::move(replies.front()));
  if (r.elements.size() == 2 && r.elements[0].integer == -1) {
    return Status::Unavailable("unban " + code + ": another decision is still being recorded");
  }
  UnbanOutcome out;
  // The first element tells how to read the second: 1 is followed by the weight written back,
  // otherwise the second is the number of fields removed.
  if (r.elements.size() == 2) {
    out.restored = r.elements[0].integer == 1;
    if (out.restored) {
      out.weight = r.elements[1].str;
    } else {
      out.removed = r.elements[1].integer;
    }
  }
  // The device is already unbanned at this point, so an error returned from here concerns the
  // audit record.
  Status audited = Audit({{"action", "unban"}, {"code", code}, {"by", by}, {"time", std::to_string(now)},
                          {"outcome", out.restored ? "restored" : "removed"}});
  if (!audited.ok()) return audited;
  return out;
}

Result<ActiveTotals> Ledger::Active() {
  ASSIGN_OR_RETURN(redis::Reply r, redis_.Run({"EVAL", kActiveTotalsScript, "1", Key("active"), DecisionKey("")}));
  if (r.elements.size() != 2) return Status::Internal("unexpected reply to the active decisions count");
  return ActiveTotals{r.elements[0].integer, r.elements[1].integer};
}

Status Ledger::Audit(const std::vector<std::pair<std::string, std::string>>& fields) {
  // The "*" lets the server choose the entry's id, which keeps the stream in the order of arrival.
  // XADD needs at least one pair, so fields must not be empty.
  redis::Command c{"XADD", Key("audit"), "*"};
  for (const auto& [k, v] : fields) {
    c.push_back(k);
    c.push_back(v);
  }
  Result<redis::Reply> r = redis_.Run(c);
  return r.error();
}

}  // namespace rampart::decisions
