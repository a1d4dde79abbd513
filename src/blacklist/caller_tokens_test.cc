// Which metadata lets a call in, and under which caller's name.
#include "blacklist/caller_tokens.h"

#include <gtest/gtest.h>

namespace rampart::blacklist {
namespace {

// Builds the map that Check and WantsDryRun look keys up in. A call without metadata is a null
// pointer instead, which the tests pass as nullptr.
rivet::MetaDataPtr Meta(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
  return std::make_shared<rivet::MetaData>(pairs);
}

TEST(CallerTokensTest, Table) {
  // Two callers, so that a match has to be found behind a first entry that differs, and has to
  // yield its own name rather than the first one.
  const CallerTokens tokens({{"ops", "tok-ops"}, {"ctl", "tok-ctl"}});
  struct {
    const char* name;
    rivet::MetaDataPtr meta;
    TokenCheck want;
    const char* caller;
  } cases[] = {
      {"no metadata", nullptr, TokenCheck::kMissing, ""},
      {"other keys only", Meta({{"dry_run", "true"}}), TokenCheck::kMissing, ""},
      {"empty value", Meta({{"authorization", ""}}), TokenCheck::kMissing, ""},
      {"first caller", Meta({{"authorization", "Bearer tok-ops"}}), TokenCheck::kOk, "ops"},
      {"second caller", Meta({{"authorization", "Bearer tok-ctl"}}), TokenCheck::kOk, "ctl"},
      {"wrong token", Meta({{"authorization", "Bearer tok-opz"}}), TokenCheck::kWrong, ""},
      {"a prefix of a token", Meta({{"authorization", "Bearer tok-op"}}), TokenCheck::kWrong, ""},
      {"token without the scheme", Meta({{"authorization", "tok-ops"}}), TokenCheck::kWrong, ""},
      {"other scheme", Meta({{"authorization", "Basic tok-ops"}}), TokenCheck::kWrong, ""},
      {"trailing blank", Meta({{"authorization", "Bearer tok-ops "}}), TokenCheck::kWrong, ""},
  };
  for (const auto& c : cases) {
    // Starts empty for each case: the refused cases expect "" afterwards, which shows that Check
    // leaves `name` alone unless it returns kOk.
    std::string name;
    EXPECT_EQ(tokens.Check(c.meta, name), c.want) << c.name;
    EXPECT_EQ(name, c.caller) << c.name;
  }
}

// Covers both ways to say no with the key present, and null metadata, which must not be
// dereferenced.
TEST(CallerTokensTest, DryRunFlag) {
  EXPECT_FALSE(WantsDryRun(nullptr));
  EXPECT_FALSE(WantsDryRun(Meta({{"dry_run", "false"}})));
  EXPECT_FALSE(WantsDryRun(Meta({{"dry_run", ""}})));
  EXPECT_TRUE(WantsDryRun(Meta({{"dry_run", "true"}})));
}

}  // namespace
}  // namespace rampart::blacklist
