/*
 * Feeds small YAML texts to the two checks and compares the complete, ordered messages. The finder
 * and the function that words its results run together, so a case fails on a missed key, a wrong
 * suggestion or changed wording alike. The value checks start from one text that fills each
 * required key. The last test walks the table itself.
 */
#include "config/known_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace rampart::config {
namespace {

// A suggestion may lie under another parent: topics at the top level leads to kafka.topic, one
// edit from its last part. For zzzzzz nothing is close enough, so the message stops after the key.
TEST(KnownKeysTest, UnknownKeysWithTheirNearestKnownKey) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"redis: {adr: x}\n", {"unknown key redis.adr \u2014 did you mean redis.addr?"}},
      {"smtp_prot: 25\n", {"unknown key smtp_prot \u2014 did you mean smtp_port?"}},
      {"topics: [a]\n", {"unknown key topics \u2014 did you mean kafka.topic?"}},
      // The same parent wins a tie: "nme" is one edit from both name and sls.name.
      {"sls: {nme: p}\n", {"unknown key sls.nme \u2014 did you mean sls.name?"}},
      {"nme: p\n", {"unknown key nme \u2014 did you mean name?"}},
      {"zzzzzz: 1\n", {"unknown key zzzzzz"}},
      // Below an unknown key and inside mails nothing is looked at.
      {"redsi: {adr: x}\nmails: {a@b: c}\n", {"unknown key redsi \u2014 did you mean redis?"}},
      {"decisions: {prefix: d, ban_ttl: 1h, never_ban: []}\nrivet_allow: []\n", {}},
      {"- a list\n", {}},
      {"not: [valid\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::vector<std::string> got;
    for (const UnknownKey& k : FindUnknownKeys(c.yaml)) got.push_back(DescribeUnknownKey(k));
    EXPECT_EQ(got, c.want);
  }
}

TEST(KnownKeysTest, RequiredValuesAndShapes) {
  const std::string complete =
      "name: n\nsmtp_port: 1\nhttp_port: 2\nrivet_addr: a:1\n"
      "kafka: {brokers: [b], groupid: g, topic: [t]}\n"
      "sls: {name: p, endpoint: e, access_key_id: i, access_key_secret: s}\n";
  EXPECT_EQ(FindValueProblems(complete), std::vector<std::string>{});
  EXPECT_EQ(FindValueProblems(complete + "rivet_allow: 127.0.0.1\nredis: [x]\n"),
            (std::vector<std::string>{"key rivet_allow wants a list", "key redis wants a mapping"}));
  // An empty parent is named once and its members are not: kafka is null here, and kafka.brokers
  // gets no message of its own.
  EXPECT_EQ(FindValueProblems("name: ''\nsmtp_port: 1\nhttp_port: 2\nrivet_addr: a:1\nkafka:\n"
                              "sls: {name: p, endpoint: '', access_key_id: i, access_key_secret: s}\n"),
            (std::vector<std::string>{"required key name is empty", "required key kafka is empty",
                                      "required key sls.endpoint is empty"}));
}

TEST(KnownKeysTest, EveryKeyOnceAndRecordsBeforeTheirMembers) {
  std::set<std::string_view> seen;
  for (const KnownKey& k : KnownKeys()) {
    EXPECT_TRUE(seen.insert(k.path).second) << k.path;
    // For "redis.addr" the part before the last dot, "redis", must already be in seen, which
    // proves the order as well as the presence.
    const size_t dot = k.path.rfind('.');
    if (dot != std::string_view::npos) {
      EXPECT_TRUE(seen.count(k.path.substr(0, dot))) << k.path;
    }
  }
}

}  // namespace
}  // namespace rampart::config
