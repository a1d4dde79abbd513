// The ban lifecycle against a real redis-server: IPDisable through the
// decisions ledger, expiry, revoke and unban.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "blacklist/device_writer.h"
#include "blacklist/ip_disable.h"
#include "testing/device_rows.h"
#include "decisions/ledger.h"
#include "testing/redis_server.h"

namespace rampart::blacklist {
namespace {

using testing::RedisServer;

// In seconds, like the made-up times the tests pass as `now`; expiry is driven by these arguments,
// so no test has to sleep.
constexpr int64_t kTTL = 60;

// gtest builds a new fixture for each test, so every test gets its own server object, client and
// ledger, and bans from one test do not reach the next.
class DecisionsTest : public ::testing::Test {
 protected:
  // Leaves the ledger's prefix at its default. The tests that touch keys directly spell them out
  // as "rampart:...", so they depend on that default.
  DecisionsTest() {
    redis::Options o;
    o.port = server_.port();
    o.pool_size = 2;
    client_ = std::make_unique<redis::Client>(o);
    decisions::Options lo;
    lo.ban_ttl = std::chrono::seconds(kTTL);
    lo.never_ban = {"allowed-in-config"};
    lo.weight_key = "userweight";
    lo.banned_weight = "-1";
    ledger_ = std::make_unique<decisions::Ledger>(*client_, lo);
  }

  // One IPDisable call recorded as a decision; gives its id.
  std::string Ban(const std::vector<std::string>& codes, int64_t now, IPDisableOutcome* outcome = nullptr,
                  const std::string& ip = "10.0.0.1", const std::string& ext = "e") {
    // Answers with the same devices whatever address and time range it is asked for, so a test
    // picks the banned codes itself.
    DeviceQuery q = [codes](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
      return testing::DeviceRows(codes);
    };
    LedgerWriter w(*ledger_, {ip, "127.0.0.1:4242", ext, now});
    IPDisableOutcome out;
    EXPECT_TRUE(DisableDevices(ip, now, q, w, out).ok());
    if (outcome) *outcome = out;
    return w.id();
  }

  // Gives nullopt when the hash has no such field, which is how a device without a weight looks. A
  // failed command gives nullopt too, but has already failed the test by then.
  std::optional<std::string> Weight(const std::string& code) {
    Result<redis::Reply> r = client_->Run({"HGET", "userweight", code});
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || r->is_nil()) return std::nullopt;
    return r->str;
  }
  // ASSERT_TRUE returns from this helper alone: after a failure the calling test is marked failed
  // but runs on.
  void Set(const std::string& code, const std::string& w) { ASSERT_TRUE(client_->Run({"HSET", "userweight", code, w}).has_value()); }

  // The order matters: members are destroyed from the last to the first, so the ledger goes before
  // the client it was built on, and the client before its server.
  RedisServer server_;
  std::unique_ptr<redis::Client> client_;
  std::unique_ptr<decisions::Ledger> ledger_;
};

using W = std::optional<std::string>;
// Means that userweight has no field for the device, as opposed to a field with some weight in it.
const W kNone = std::nullopt;

// Runs each device history through both decisions at once. The first is due at 1060 and the second
// at 1090, so the first lift happens while the second still holds the devices they share.
TEST_F(DecisionsTest, DeviceHistoriesThroughTwoOverlappingDecisions) {
  // Decision 1 at t=1000 and decision 2 at t=1030 (both kTTL seconds).
  struct Case {
    // Also serves as the device code, so a failure message names the history.
    const char* name;
    W before;
    bool in_first, in_second;
    std::optional<std::string> changed_to;  // set by someone else right after the bans
    // after_ban is checked before changed_to is applied, which is why "changed-after-ban" expects
    // "-1" there and "9" from then on.
    W after_ban, after_first_expiry, after_second_expiry;
  } cases[] = {
      {"no-previous-weight", kNone, true, false, std::nullopt, "-1", kNone, kNone},
      {"previous-weight-5", "5", true, false, std::nullopt, "-1", "5", "5"},
      {"allowed-in-config", "7", true, true, std::nullopt, "7", "7", "7"},
      {"allowed-in-redis", kNone, true, false, std::nullopt, kNone, kNone, kNone},
      {"changed-after-ban", "3", true, false, "9", "-1", "9", "9"},
      {"covered-by-both", "5", true, true, std::nullopt, "-1", "-1", "5"},
      {"covered-by-both-no-weight", kNone, true, true, std::nullopt, "-1", "-1", kNone},
      {"only-in-second", "2", false, true, std::nullopt, "-1", "-1", "2"},
  };
  // The second way to exempt a device: a set in Redis, beside the never_ban list in the ledger's
  // options.
  ASSERT_TRUE(client_->Run({"SADD", "rampart:never_ban", "allowed-in-redis"}).has_value());
  std::vector<std::string> first, second;
  for (const Case& c : cases) {
    if (c.before) Set(c.name, *c.before);
    if (c.in_first) first.push_back(c.name);
    if (c.in_second) second.push_back(c.name);
  }
  IPDisableOutcome out1, out2;
  const std::string d1 = Ban(first, 1000, &out1);
  const std::string d2 = Ban(second, 1030, &out2);
  ASSERT_FALSE(d1.empty());
  ASSERT_FALSE(d2.empty());
  // The reply counts the devices written; the allowlisted ones are skipped.
  EXPECT_EQ(out1.msg, "successfully added 5 user to blacklist");
  // Seven histories are in the first decision and two of them are exempt, one by config and one by
  // Redis, which leaves the 5 written.
  EXPECT_EQ(out1.skipped, 2u);
  EXPECT_EQ(out2.msg, "successfully added 3 user to blacklist");
  // Four are in the second and "allowed-in-config" is exempt, which leaves 3.
  EXPECT_EQ(out2.skipped, 1u);

  for (const Case& c : cases) EXPECT_EQ(Weight(c.name), c.after_ban) << c.name;
  for (const Case& c : cases) {
    // Comes between the bans and the lifts, so that the first lift meets a weight other than the
    // one the ban wrote.
    if (c.changed_to) Set(c.name, *c.changed_to);
  }

  auto lifted = ledger_->LiftExpired(1000 + kTTL - 1);
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(lifted->empty());  // not yet due

  // A decision is due in the very second it expires: 1059 lifted nothing, 1060 does.
  lifted = ledger_->LiftExpired(1000 + kTTL);
  ASSERT_TRUE(lifted.has_value());
  ASSERT_EQ(lifted->size(), 1u);
  EXPECT_EQ(lifted->at(0).id, d1);
  // The counts add up to the 5 devices the decision banned; the two exempt ones appear in none of
  // them.
  const decisions::LiftCounts& c1 = lifted->at(0).counts;
  EXPECT_EQ(c1.restored, 1);  // previous-weight-5
  EXPECT_EQ(c1.removed, 1);   // no-previous-weight
  EXPECT_EQ(c1.covered, 2);   // covered-by-both*
  EXPECT_EQ(c1.changed, 1);   // changed-after-ban
  for (const Case& c : cases) EXPECT_EQ(Weight(c.name), c.after_first_expiry) << c.name;

  lifted = ledger_->LiftExpired(1030 + kTTL);
  ASSERT_TRUE(lifted.has_value());
  ASSERT_EQ(lifted->size(), 1u);
  EXPECT_EQ(lifted->at(0).id, d2);
  // "covered-by-both" and "only-in-second". The former already had "-1" when the second decision
  // banned it at 1030, yet must get "5" back: restoring simply what the second ban found would
  // leave it banned for good.
  EXPECT_EQ(lifted->at(0).counts.restored, 2);
  EXPECT_EQ(lifted->at(0).counts.removed, 1);
  // Nothing is covered any more, as the first decision no longer holds the shared devices.
  EXPECT_EQ(lifted->at(0).counts.covered, 0);
  for (const Case& c : cases) EXPECT_EQ(Weight(c.name), c.after_second_expiry) << c.name;

  // Each decision is lifted once: nothing is due any more, a revoke finds it lifted.
  lifted = ledger_->LiftExpired(99999);
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(lifted->empty());
  // An id that exists but is already lifted gives the same kNotFound as an unknown one.
  Result<decisions::LiftCounts> again = ledger_->Lift(d1, "revoke", 99999);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code(), StatusCode::kNotFound);
}

TEST_F(DecisionsTest, RecordShowListAndRevoke) {
  Set("p", "5");
  // Holds a quote, a newline and the end of a Lua call. Pasted into a script's text it would break
  // the script or run FLUSHALL; passed as an argument it comes back unchanged, as the checks below
  // expect.
  const std::string quoted = "1.2.3.4\"\n') redis.call('FLUSHALL') --";
  const std::string d1 = Ban({"p", "q", "x'); redis.call('FLUSHALL') --"}, 2000, nullptr, quoted, "ext \"1\"");
  const std::string d2 = Ban({"r"}, 2100, nullptr, "10.9.9.9", "");
  Result<decisions::Decision> shown = ledger_->Show(d1);
  ASSERT_TRUE(shown.has_value()) << shown.error().message();
  EXPECT_EQ(shown->ip, quoted);
  EXPECT_EQ(shown->ext, "ext \"1\"");
  EXPECT_EQ(shown->caller, "127.0.0.1:4242");
  EXPECT_EQ(shown->time, 2000);
  EXPECT_EQ(shown->expires, 2000 + kTTL);
  EXPECT_EQ(shown->count, 3);
  EXPECT_EQ(shown->state, "active");
  std::map<std::string, std::optional<std::string>> devices;
  // has_prev tells a device without an earlier weight from one whose weight was recorded; the map
  // keeps the two apart as nullopt and a string.
  for (const auto& d : shown->devices) devices[d.code] = d.has_prev ? std::optional(d.prev) : std::nullopt;
  EXPECT_EQ(devices, (std::map<std::string, std::optional<std::string>>{
                         {"p", "5"}, {"q", std::nullopt}, {"x'); redis.call('FLUSHALL') --", std::nullopt}}));
  // The odd code was banned as an ordinary device, and the weights are still there.
  EXPECT_EQ(Weight("x'); redis.call('FLUSHALL') --"), "-1");

  Result<std::vector<decisions::Decision>> all = ledger_->List("", 0);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).id, d2);  // newest first
  Result<std::vector<decisions::Decision>> by_ip = ledger_->List("10.9.9.9", 0);
  ASSERT_EQ(by_ip->size(), 1u);
  EXPECT_EQ(by_ip->at(0).id, d2);
  // The second argument is a lower bound on the decision's time: 2050 drops the one made at 2000
  // and keeps the one at 2100.
  EXPECT_EQ(ledger_->List("", 2050)->size(), 1u);

  // Revoked at 2010, ahead of its expiry at 2060. "p" had a weight to go back to; "q" and the odd
  // code had none, so their fields are removed.
  Result<decisions::LiftCounts> revoked = ledger_->Lift(d1, "revoke", 2010);
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->restored, 1);
  EXPECT_EQ(revoked->removed, 2);
  EXPECT_EQ(Weight("p"), "5");
  EXPECT_EQ(Weight("q"), kNone);
  // The record outlives the lift and tells who lifted it, with what counts.
  shown = ledger_->Show(d1);
  EXPECT_EQ(shown->state, "lifted");
  EXPECT_EQ(shown->lifted_by, "revoke");
  EXPECT_EQ(shown->lift.restored, 1);
  // A revoked decision does not expire later.
  EXPECT_TRUE(ledger_->LiftExpired(99999)->size() == 1u);  // only d2
  EXPECT_EQ(ledger_->Show("nope").error().code(), StatusCode::kNotFound);
}

// The ledger handles codes in batches of 100. When the second batch meets "dup" again its weight
// is already "-1", and recording that as the previous weight would make the lift put the ban back.
TEST_F(DecisionsTest, CodeInTwoBatchesKeepsItsFirstPreviousWeight) {
  Set("dup", "5");
  std::vector<std::string> codes{"dup"};
  // "dup" and x0 to x98 fill the first batch; x99 and the padded " dup " land in the second.
  for (int i = 0; i < 100; ++i) codes.push_back("x" + std::to_string(i));
  codes.push_back(" dup ");  // trimmed into the second batch as the same code
  const std::string id = Ban(codes, 4000);
  Result<decisions::Decision> shown = ledger_->Show(id);
  ASSERT_TRUE(shown.has_value());
  for (const auto& d : shown->devices) {
    if (d.code == "dup") {
      EXPECT_EQ(d.prev, "5");
    }
  }
  ASSERT_TRUE(ledger_->Lift(id, "revoke", 4001).has_value());
  EXPECT_EQ(Weight("dup"), "5");
}

TEST_F(DecisionsTest, DecisionLeftUnrecordedByAnEndedInstanceDoesNotBlockLifts) {
  // Active, its devices banned, but its instance ended before it was recorded.
  ASSERT_TRUE(client_->Run({"HSET", "rampart:decision:gone", "id", "gone", "time", "5000", "state", "active"}).has_value());
  // Makes "gone" count as active although its hash has no `recorded` field and no device list
  // stands beside it.
  ASSERT_TRUE(client_->Run({"SADD", "rampart:active", "gone"}).has_value());
  Set("k", "5");
  const std::string id = Ban({"k"}, 5000);
  // The lift has to look at other active decisions to see whether they cover "k"; "gone" can give
  // no answer and must not hold it up.
  Result<decisions::LiftCounts> lifted = ledger_->Lift(id, "revoke", 5000 + 31);
  ASSERT_TRUE(lifted.has_value()) << lifted.error().message();
  EXPECT_EQ(lifted->restored, 1);
  EXPECT_EQ(Weight("k"), "5");
}

// A lift is claimed under a lease. The test plays an instance that dies halfway, then checks that
// the lift stays closed to others until the lease ends, is finished by a sweep, and cannot be
// resumed by the first holder.
TEST_F(DecisionsTest, LiftLeftUnfinishedIsTakenOverOnceItsLeaseRunsOut) {
  Set("a", "5");
  const std::string id = Ban({"a", "b", "c"}, 6000);
  // An instance claims the lift, restores "a" and ends; then "c" is set by hand.
  Result<decisions::Lease> ended = ledger_->Claim(id, "revoke", 6001);
  ASSERT_TRUE(ended.has_value());
  // Stands for the one restore the ended instance managed; Claim itself changes no weight.
  Set("a", "5");
  Set("c", "7");
  // While the lease runs, a second revoke is turned away with kNotFound.
  EXPECT_EQ(ledger_->Lift(id, "revoke", 6002).error().code(), StatusCode::kNotFound);
  const int64_t lease_end = 6001 + decisions::kLiftLeaseSeconds;
  auto lifted = ledger_->LiftExpired(lease_end - 1);  // also past the decision's own expiry
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(lifted->empty());
  // Still banned one second before the lease ends: the sweep did not touch the claimed decision.
  EXPECT_EQ(Weight("b"), "-1");

  lifted = ledger_->LiftExpired(lease_end);
  ASSERT_TRUE(lifted.has_value()) << lifted.error().message();
  ASSERT_EQ(lifted->size(), 1u);
  // "b" still has the ban's weight and is removed. "a" already has its 5 and "c" a 7 set by hand;
  // neither is "-1" any more, so both count as changed and keep their value, and restored stays 0.
  const decisions::LiftCounts& c = lifted->at(0).counts;
  EXPECT_EQ(c.restored, 0);
  EXPECT_EQ(c.removed, 1);
  EXPECT_EQ(c.changed, 2);
  EXPECT_EQ(Weight("a"), "5");
  EXPECT_EQ(Weight("b"), kNone);
  EXPECT_EQ(Weight("c"), "7");
  Result<decisions::Decision> shown = ledger_->Show(id);
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->state, "lifted");
  EXPECT_EQ(shown->lifted_by, "revoke");
  // The sweep finished the work, but the lift is still credited to the revoke that claimed it.
  EXPECT_EQ(lifted->at(0).by, "revoke");

  // The first holder's remaining batches are refused; nothing is lifted again.
  Set("b", "-1");
  // "b" is back at "-1" as a later ban would leave it. The old lease must give kAborted and leave
  // it there, or a slow holder could undo a newer ban.
  EXPECT_EQ(ledger_->LiftLeased(*ended, lease_end + 1).error().code(), StatusCode::kAborted);
  EXPECT_EQ(Weight("b"), "-1");
  lifted = ledger_->LiftExpired(99999);
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(lifted->empty());
}

// Winds a finished ban back to the state of one cut off between writing the weights and recording
// them. The lift then has to find the remaining devices through the pending list.
TEST_F(DecisionsTest, DevicesBannedByAnInstanceThatEndedBeforeRecordingThemAreStillLifted) {
  Set("p", "5");
  const std::string id = Ban({"p", "q", "r"}, 7000);
  const std::string key = "rampart:decision:" + id;
  Result<redis::Reply> pending = client_->Run({"EXISTS", key + ":pending"});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->integer, 0);  // a recorded ban keeps no pending list
  // As left by an instance that ended after the writes, having recorded "p" only.
  ASSERT_TRUE(client_->Run({"DEL", key + ":list"}).has_value());
  // The list holds a code followed by its previous weight with "=" in front: "p" had 5.
  ASSERT_TRUE(client_->Run({"RPUSH", key + ":list", "p", "=5"}).has_value());
  ASSERT_TRUE(client_->Run({"HDEL", key, "recorded"}).has_value());
  // Names all three codes, including the "p" that is already recorded; it must be lifted once, not
  // twice.
  ASSERT_TRUE(client_->Run({"RPUSH", key + ":pending", "p", "q", "r"}).has_value());
  Set("r", "9");  // and then changed by someone

  Result<decisions::LiftCounts> lifted = ledger_->Lift(id, "revoke", 7000 + 31);
  ASSERT_TRUE(lifted.has_value()) << lifted.error().message();
  // "p" goes back to its recorded 5. "q" has the ban's weight and no recorded one, so it is
  // removed. "r" no longer has the ban's weight, so its 9 stays.
  EXPECT_EQ(lifted->restored, 1);
  EXPECT_EQ(lifted->removed, 1);
  EXPECT_EQ(lifted->changed, 1);
  EXPECT_EQ(Weight("p"), "5");
  EXPECT_EQ(Weight("q"), kNone);
  EXPECT_EQ(Weight("r"), "9");
}

TEST_F(DecisionsTest, UnbanRestoresTheRecordedWeight) {
  Set("u", "5");
  Ban({"u", "v"}, 3000);
  const std::string d2 = Ban({"u"}, 3010);
  Result<decisions::UnbanOutcome> u = ledger_->Unban("u", 3020, "ctl");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->restored);
  // The weight from before the first ban. The second one, at 3010, found "-1" there, which must
  // not be taken for the device's own weight.
  EXPECT_EQ(u->weight, "5");
  EXPECT_EQ(Weight("u"), "5");
  // No decision holds it any more: its expiry leaves the weight alone.
  ASSERT_TRUE(ledger_->LiftExpired(99999).has_value());
  EXPECT_EQ(Weight("u"), "5");
  EXPECT_EQ(Weight("v"), kNone);
  // Without a recorded weight the field is removed, as before.
  Set("w", "-1");
  u = ledger_->Unban("w", 3030, "ctl");
  ASSERT_TRUE(u.has_value());
  EXPECT_FALSE(u->restored);
  // "w" got its "-1" by hand and belongs to no decision, so there is nothing to go back to.
  EXPECT_EQ(u->removed, 1);
  EXPECT_EQ(Weight("w"), kNone);
  Result<redis::Reply> audit = client_->Run({"XLEN", "rampart:audit"});
  // One entry for each of the two Unban calls; the bans and the expiry sweep above add none here.
  EXPECT_EQ(audit->integer, 2);
}

}  // namespace
}  // namespace rampart::blacklist

namespace rampart::blacklist {
namespace {

// Half-open: Codes(0, 150) gives dev0 to dev149.
std::vector<std::string> Codes(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("dev" + std::to_string(i));
  return out;
}

// A device banned before within the window is banned for longer, in a decision split off from that
// of the first offenders. With 60 s, factor 2 and a cap of 200 s, the first three bans last 60,
// 120 and 200 s.
TEST_F(DecisionsTest, RepeatOffendersSplitByHistoryAcrossBatchesAndAreRestoredOnce) {
  decisions::Options o;
  // A prefix of its own keeps this ledger's decisions and ban history apart from the fixture's,
  // though both write to the same userweight hash.
  o.prefix = "rep:";
  o.ban_ttl = std::chrono::seconds(60);
  o.weight_key = "userweight";
  o.banned_weight = "-1";
  o.repeat_factor = 2;
  o.repeat_max_ttl = std::chrono::seconds(200);
  o.repeat_window = std::chrono::seconds(1000);
  decisions::Ledger ledger(*client_, o);
  // Like Ban, but on the local ledger, and it also gives the ids of the decisions split off for
  // repeat offenders.
  auto ban = [&](const std::vector<std::string>& codes, int64_t now, IPDisableOutcome& out) {
    DeviceQuery q = [codes](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
      return testing::DeviceRows(codes);
    };
    LedgerWriter w(ledger, {"10.0.0.9", "127.0.0.1:4242", "", now});
    out = {};
    EXPECT_TRUE(DisableDevices("10.0.0.9", now, q, w, out).ok());
    return std::make_pair(w.id(), w.escalated());
  };
  Set("dev100", "5");
  IPDisableOutcome out;
  std::vector<std::string> first = Codes(0, 150);
  first.push_back(" dev0 ");  // trimmed into the second batch: still one ban of dev0, no repeat
  auto [a, a_more] = ban(first, 1000, out);
  EXPECT_TRUE(a_more.empty());
  // dev100..149 again (in the first batch of 100, beside first offenders), dev150..249 for the first time.
  auto [b, b_more] = ban(Codes(100, 250), 1010, out);
  // Counts the devices of both decisions: 100 first offenders and 50 repeat ones.
  EXPECT_EQ(out.written, 150u);
  // The 50 repeat offenders share one extra decision, as they have the same number of earlier
  // bans.
  ASSERT_EQ(b_more.size(), 1u);
  auto [c, c_more] = ban({"dev100"}, 1020, out);  // a third time: 240 s, capped at 200

  struct Want {
    std::string id;
    // `repeat` is the number of earlier bans within the window. The first count is 151, not 150,
    // because the padded second dev0 is counted too.
    int64_t expires, count, repeat;
    // Set on a split-off decision alone. The third ban has a repeat offender and nobody else, so
    // its main decision carries the longer time itself and has no parent.
    std::string parent;
  } want[] = {{a, 1060, 151, 0, ""}, {b, 1070, 100, 0, ""}, {b_more[0], 1130, 50, 1, b}, {c, 1220, 1, 2, ""}};
  for (const Want& w : want) {
    Result<decisions::Decision> d = ledger.Get(w.id);
    ASSERT_TRUE(d.has_value()) << w.id;
    EXPECT_EQ(d->expires, w.expires) << w.id;
    EXPECT_EQ(d->count, w.count) << w.id;
    EXPECT_EQ(d->repeat, w.repeat) << w.id;
    EXPECT_EQ(d->parent, w.parent) << w.id;
  }
  // The link works both ways: the parent lists the decisions split off from it.
  EXPECT_EQ(ledger.Get(b)->escalated, b_more);

  // Each expiry in turn; dev100 is covered until the last one gives its 5 back.
  struct Step {
    int64_t at;
    // In the order restored, removed, covered, changed. At 1060 dev0 to dev99 are removed, 100
    // devices with dev0 counted once, and dev100 to dev149 are covered by the split-off decision.
    // At 1130 that one removes 49 and leaves dev100 to the third ban, which restores it at 1220.
    decisions::LiftCounts counts;
  } steps[] = {{1060, {0, 100, 50, 0}}, {1070, {0, 100, 0, 0}}, {1130, {0, 49, 1, 0}}, {1220, {1, 0, 0, 0}}};
  for (const Step& s : steps) {
    Result<std::vector<decisions::Lifted>> lifted = ledger.LiftExpired(s.at);
    ASSERT_TRUE(lifted.has_value());
    ASSERT_EQ(lifted->size(), 1u) << s.at;
    const decisions::LiftCounts& got = lifted->front().counts;
    EXPECT_EQ(std::tie(got.restored, got.removed, got.covered, got.changed),
              std::tie(s.counts.restored, s.counts.removed, s.counts.covered, s.counts.changed))
        << s.at;
  }
  EXPECT_EQ(Weight("dev100"), "5");
  EXPECT_EQ(Weight("dev149"), kNone);

  // Bans older than the window are forgotten: the one at 1020 still counts at 2011, none at 2021.
  auto [d, d_more] = ban({"dev100"}, 2011, out);
  // At 2011 the 1000 s window reaches back to 1011. The bans at 1000 and 1010 are outside it and
  // the one at 1020 inside, so one earlier ban counts: 60 s times 2.
  EXPECT_EQ(ledger.Get(d)->expires, 2011 + 120);
  EXPECT_EQ(ledger.Get(d)->repeat, 1);
  ASSERT_TRUE(ledger.Lift(d, "revoke", 2012).has_value());
  auto [e, e_more] = ban({"dev100"}, 3012, out);
  EXPECT_TRUE(e_more.empty());
  // By 3012 the ban at 2011 is 1001 s old and out of the window, so the device is a first offender
  // again and gets the plain 60 s.
  EXPECT_EQ(ledger.Get(e)->expires, 3012 + 60);
  EXPECT_EQ(ledger.Get(e)->repeat, 0);
}

}  // namespace
}  // namespace rampart::blacklist
