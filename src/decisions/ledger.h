// The decisions ledger: every blacklisting recorded in Redis with the weight each
// device had before, so that a ban can expire or be revoked and give the
// devices their weights back. Kept under keys of its own (a prefix), so every
// instance sharing the Redis sees every decision and it survives restarts:
//
//   <prefix>decision:<id>          hash: the decision's record (see Decision)
//   <prefix>decision:<id>:list     list: device code, previous weight ("" none, "=" + weight), ...
//   <prefix>decision:<id>:pending  list: the device codes of a ban being recorded
//   <prefix>decision:<id>:devices  hash: the same by device code, built from the list before
//                                  the first lift or unban that needs it
//   <prefix>decisions              sorted set: id by time (milliseconds)
//   <prefix>active                 set: the ids not lifted yet (the claim token of a lift)
//   <prefix>expiry                 sorted set: id by expiry time
//   <prefix>lifting                sorted set: the ids being lifted, by the lift's lease deadline
//   <prefix>never_ban              set: device codes never banned (edited by operators)
//   <prefix>history:<code>         sorted set: a device's bans by time (milliseconds), kept
//                                  for the repeat window only (repeat offenders)
//   <prefix>audit                  stream: revokes and unbans
//
// A ban reads every batch's previous weights (HMGET) in one pipelined round
// trip, then appends them to the decision's list right before each batch's
// HMSET in a second one, so that no master ever holds a ban of it whose
// previous weight is not recorded; both may be sent again on a new master. A lift
// or unban is one server-side script per batch that first checks every other
// active decision has its devices hash (so that a decision still being
// recorded is never missed as covering a device), and otherwise waits for it
// or builds it. A lift holds a lease: claimed, a decision moves from the active
// set to the lifting set; it is marked lifted only after all its devices were
// handled, and a lift whose lease ran out (its instance ended) is taken over by
// any instance, the old holder's remaining batches then refused. Outside values
// travel as command arguments only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "redis/client.h"

namespace rampart::decisions {

struct Options {
  std::string prefix = "rampart:";
  std::chrono::milliseconds ban_ttl{0};  // 0: decisions never expire
  std::vector<std::string> never_ban;    // in addition to the <prefix>never_ban set
  std::string weight_key;                // the blacklist hash ("userweight")
  std::string banned_weight;             // the weight of a banned device ("-1")
  // Repeat offenders: a device banned again within repeat_window is banned for
  // ban_ttl x repeat_factor^(its earlier bans in the window), at most
  // repeat_max_ttl (0: no bound). Off unless repeat_factor > 1, repeat_window
  // and ban_ttl are set.
  double repeat_factor = 0;
  std::chrono::milliseconds repeat_max_ttl{0};
  std::chrono::milliseconds repeat_window{0};
};

// How long a device with `earlier` bans in the window is banned, in seconds
// (0: never expires).
int64_t BanSeconds(const Options& options, int64_t earlier);

// What a ban records besides its devices.
struct BanRequest {
  std::string ip;      // the hall's IP
  std::string caller;  // the RPC peer's address
  std::string ext;     // the request's Ext
  int64_t now = 0;     // Unix seconds
  int64_t now_ms = 0;  // the same in milliseconds, to order decisions of one second; 0: now * 1000
  std::string caller_name;  // the name of the caller's token; empty without tokens
};

struct BanOutcome {
  std::string id;              // empty when the decision could not be recorded
  std::vector<Status> batches; // one per batch, in order
  // Repeat offenders banned longer: one more decision per count of earlier
  // bans, recorded with `parent` = id (whose record lists them in "escalated").
  std::vector<std::string> escalated;
};

// How a lift left each device of the decision.
struct LiftCounts {
  int64_t restored = 0;  // previous weight written back
  int64_t removed = 0;   // had no previous weight: field removed
  int64_t covered = 0;   // another decision still bans it: left alone
  int64_t changed = 0;   // someone changed the field since: left alone
};

// One decision a sweep lifted.
struct Lifted {
  std::string id;
  std::string by;  // "expiry", or the lift taken over ("revoke")
  LiftCounts counts;
};

// The claim of one decision's lift, valid until `deadline` (Unix seconds).
struct Lease {
  std::string id;
  std::string token;
  std::string by;
  int64_t deadline = 0;
};

// How long a lift holds its decision before another instance may take it over.
inline constexpr int64_t kLiftLeaseSeconds = 60;

struct Decision {
  std::string id;
  int64_t time = 0;
  std::string ip, caller, ext;
  std::string caller_name;  // the caller's token name; empty without tokens
  int64_t count = 0;    // devices sent to be banned
  int64_t skipped = 0;  // allowlisted devices
  int64_t expires = 0;  // Unix seconds; 0: never
  int64_t repeat = 0;   // the devices' earlier bans within the repeat window
  std::string parent;   // of an escalated decision: the call's first decision
  std::vector<std::string> escalated;  // of a first decision: the call's others
  std::string state;    // "active", "lifted", or "simulated" (nothing was banned)
  std::string lifted_by;  // "expiry", "revoke"
  int64_t lifted_at = 0;
  LiftCounts lift;
  // Device code and previous weight ("" with has_prev false: had none); Show only.
  struct Device {
    std::string code;
    bool has_prev = false;
    std::string prev;
  };
  std::vector<Device> devices;
};

// What the active decisions hold now.
struct ActiveTotals {
  int64_t decisions = 0;  // not lifted yet (lifts in progress excluded)
  int64_t devices = 0;    // devices those decisions banned, once per decision
};

struct UnbanOutcome {
  bool restored = false;  // a recorded previous weight was written back
  std::string weight;     // the weight written back, when restored
  long long removed = 0;  // fields removed otherwise (0 or 1)
};

class Ledger {
 public:
  Ledger(redis::Client& redis, Options options);

  // The devices never banned: the configured ones and the Redis set's.
  Result<std::unordered_set<std::string>> NeverBan();

  // Records a decision and bans the devices of `batches` (code -> banned weight),
  // all in one pipelined round trip. `skipped` is stored with the decision.
  // With repeat offenders on, each device's ban is remembered, and devices
  // with earlier bans in the window go into decisions of their own that
  // expire later (see BanOutcome::escalated).
  BanOutcome Ban(const BanRequest& request, const std::vector<redis::HashFields>& batches, int64_t skipped);

  // Records a simulated decision: the same record and device list as Ban
  // (with the devices' current weights), state "simulated", and nothing
  // written to the weight hash; it is never lifted. Gives the decision's id.
  Result<std::string> Simulate(const BanRequest& request, const std::vector<redis::HashFields>& batches,
                               int64_t skipped);

  // Lifts decision `id` now: claims it (fails with NotFound when it is unknown
  // or lifted already, so that each decision is lifted once) and gives each of
  // its devices its previous weight back unless covered or changed. `by`
  // ("expiry", "revoke") is recorded.
  Result<LiftCounts> Lift(const std::string& id, const std::string& by, int64_t now);

  // The two steps of Lift: the claim (NotFound as above) and the lift under its
  // lease (Aborted when the lease was taken over meanwhile).
  Result<Lease> Claim(const std::string& id, const std::string& by, int64_t now);
  Result<LiftCounts> LiftLeased(const Lease& lease, int64_t now);

  // Lifts every decision whose expiry time is at or before `now` and that no
  // other instance has claimed, and takes over the lifts whose lease ran out.
  Result<std::vector<Lifted>> LiftExpired(int64_t now);

  // Decisions at or after `since` (Unix seconds), newest first; with a
  // non-empty `ip` only that hall's.
  Result<std::vector<Decision>> List(const std::string& ip, int64_t since);

  // One decision with its devices; NotFound when unknown.
  Result<Decision> Show(const std::string& id);

  // One decision's record without its devices; NotFound when unknown.
  Result<Decision> Get(const std::string& id);

  // Unbans one device: the recorded previous weight of an active decision is
  // written back (and the device dropped from those decisions), otherwise the
  // field is removed.
  Result<UnbanOutcome> Unban(const std::string& code, int64_t now, const std::string& by);

  // Counts the active decisions and their devices in one server-side script.
  Result<ActiveTotals> Active();

  // Appends an audit record (field/value pairs) to <prefix>audit.
  Status Audit(const std::vector<std::pair<std::string, std::string>>& fields);

 private:
  std::string DecisionKey(const std::string& id) const { return options_.prefix + "decision:" + id; }
  std::string DevicesKey(const std::string& id) const { return DecisionKey(id) + ":devices"; }
  std::string Key(const char* name) const { return options_.prefix + name; }
  std::string ListKey(const std::string& id) const { return DecisionKey(id) + ":list"; }
  std::string PendingKey(const std::string& id) const { return DecisionKey(id) + ":pending"; }
  bool Escalates() const;
  // One decision of a ban expiring `ttl` seconds after it (0: never).
  BanOutcome BanOne(const BanRequest& request, const std::vector<redis::HashFields>& batches, int64_t skipped,
                    int64_t ttl, int64_t repeat, const std::string& parent);
  // Each device's earlier bans within the window; remembers this one. Per batch.
  Result<std::vector<std::vector<int64_t>>> EarlierBans(const std::vector<redis::HashFields>& batches,
                                                         int64_t now_ms);
  // Builds the devices hash of `id` from its list unless built already.
  // Unavailable while the decision is still being recorded.
  Status EnsureIndexed(const std::string& id, int64_t now);
  // Runs `commands` (scripts that may answer {-1, id}) until none asks for an
  // index any more; gives their final replies.
  std::vector<Result<redis::Reply>> RunIndexed(std::vector<redis::Command> commands, int64_t now);

  redis::Client& redis_;
  const Options options_;
};

// A new decision id: the time and 32 random bits ("1766667964-3fa9c2d1").
std::string NewDecisionId(int64_t now);

}  // namespace rampart::decisions
