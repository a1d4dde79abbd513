// Plain reads and acknowledged writes against the mock cluster: what is written comes back
// with its key and headers, chosen offsets are read and missing ones named, a group's
// position is committed and read back without joining the group.
#include "kafka/topic_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kafka/mock_cluster.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

TEST(TopicIoTest, WrittenMessagesComeBackAndPositionsAreKept) {
  auto cluster = MockCluster::Create(1);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
  ASSERT_TRUE((*cluster)->CreateTopic("letters", 2).ok());
  const ClientOptions options{.brokers = {(*cluster)->bootstraps()}, .timeout = 10s, .group_id = "io-test"};
  auto writer = TopicWriter::Create(options);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  std::vector<OutMessage> out;
  for (int i = 0; i < 4; ++i) {
    out.push_back({"letters", "k" + std::to_string(i), "value-" + std::to_string(i),
                   {{"rampart.cause", "http_400"}, {"empty", ""}}});
  }
  ASSERT_TRUE((*writer)->WriteAll(out).ok());

  auto reader = TopicReader::Create(options);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  auto partitions = (*reader)->Partitions("letters");
  ASSERT_TRUE(partitions.has_value()) << partitions.error().message();
  ASSERT_EQ(*partitions, (std::vector<int32_t>{0, 1}));
  std::vector<StoredMessage> all;
  for (int32_t p : *partitions) {
    auto got = (*reader)->ReadToEnd("letters", p, 0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    all.insert(all.end(), got->begin(), got->end());
  }
  ASSERT_EQ(all.size(), 4u);
  for (const StoredMessage& m : all) {
    EXPECT_EQ(m.value, "value-" + m.key.substr(1));
    EXPECT_EQ(m.headers, (std::vector<Header>{{"rampart.cause", "http_400"}, {"empty", ""}}));
    EXPECT_GT(m.timestamp_ms, 0);
  }

  // Chosen offsets of one partition; offsets it does not hold are named.
  const int32_t p = all[0].partition;
  auto marks = (*reader)->Watermarks("letters", p);
  ASSERT_TRUE(marks.has_value());
  const int64_t first = marks->first, end = marks->second;
  ASSERT_GE(end - first, 1);
  const int64_t last[] = {end - 1};
  auto one = (*reader)->Read("letters", p, last);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].offset, end - 1);
  const int64_t beyond[] = {end + 5};
  auto missing = (*reader)->Read("letters", p, beyond);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), StatusCode::kDataLoss);
  EXPECT_EQ(missing.error().message(), "kafka letters/" + std::to_string(p) + " holds offsets " +
                                           std::to_string(first) + " to " + std::to_string(end - 1) + ", not " +
                                           std::to_string(end + 5) + " to " + std::to_string(end + 5));

  // The group's position: none at first, then what was committed.
  auto before = (*reader)->Committed("letters", p);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, -1);
  ASSERT_TRUE((*reader)->Commit("letters", p, end).ok());
  auto again = TopicReader::Create(options);
  ASSERT_TRUE(again.has_value());
  auto after = (*again)->Committed("letters", p);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, end);
}

}  // namespace
}  // namespace rampart::kafka
