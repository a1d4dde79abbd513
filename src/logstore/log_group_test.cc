#include "logstore/log_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rampart::logstore::internal {
namespace {

// A group of `values.size()` logs (one pair each, values of any length) and its tail.
std::string Group(const std::vector<std::string>& values, std::vector<std::string>& logs) {
  std::string group;
  for (const std::string& v : values) {
    const Content pair[] = {{"devicecode", v}};
    const std::size_t start = group.size();
    AppendLog(group, 1735689600, pair);
    logs.push_back(group.substr(start));
  }
  AppendGroupTail(group, "rampart", "10.0.0.8");
  return group;
}

// A batch the log service refused is cut back into its records: every log comes back as
// written (lengths of one and two varint bytes), the tail after them; a cut-off group fails.
TEST(SplitGroupTest, GivesBackTheLogsAsWritten) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"dev-1"},
      {"dev-1", std::string(300, 'x'), "", "dev-4"},
  };
  for (const auto& values : cases) {
    SCOPED_TRACE(values.size());
    std::vector<std::string> logs;
    const std::string group = Group(values, logs);
    GroupParts parts;
    ASSERT_TRUE(SplitGroup(group, parts));
    ASSERT_EQ(parts.logs.size(), logs.size());
    for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(parts.logs[i], logs[i]);
    std::string tail;
    AppendGroupTail(tail, "rampart", "10.0.0.8");
    EXPECT_EQ(parts.tail, tail);
  }
  std::vector<std::string> logs;
  const std::string group = Group({"dev-1", std::string(300, 'x')}, logs);
  GroupParts parts;
  EXPECT_FALSE(SplitGroup(std::string_view(group).substr(0, logs[0].size() + 100), parts));
  EXPECT_FALSE(SplitGroup(std::string_view(group).substr(0, logs[0].size() + 2), parts));  // in the length
}

}  // namespace
}  // namespace rampart::logstore::internal
