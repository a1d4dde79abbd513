#include "logstore/record_contents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rampart::logstore {
namespace {

// Decimal values are written in place: every digit count and the edges between them, as
// short pairs and, behind a long key, through the general path.
TEST(RecordContentsTest, DecimalValuesMatchTheirText) {
  const uint64_t values[] = {0,          1,          9,          10,           99,
                             100,        12345,      65535,      999999999,    1000000000,
                             2147483648, 4294967295, 4294967296, 999999999999, 1000000000000,
                             9999999999999999999u, 10000000000000000000u, UINT64_MAX};
  const std::string long_key(120, 'k');
  for (uint64_t v : values) {
    SCOPED_TRACE(v);
    RecordContents contents;
    contents.AddDecimal("n", v);
    contents.AddDecimal(long_key, v);
    contents.Add("after", "x");  // the next pair starts where the digits end
    const std::vector<Content> pairs = contents.Pairs();
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].value, std::to_string(v));
    EXPECT_EQ(pairs[1].key, long_key);
    EXPECT_EQ(pairs[1].value, std::to_string(v));
    EXPECT_EQ(pairs[2].value, "x");
    // The same bytes as the value given as text.
    RecordContents as_text;
    as_text.Add("n", std::to_string(v));
    as_text.Add(long_key, std::to_string(v));
    as_text.Add("after", "x");
    EXPECT_EQ(contents.wire(), as_text.wire());
  }
}

// The 32-bit digit count, at both sides of every power of two and of ten it can hold.
TEST(RecordContentsTest, DigitCountOf32BitValues) {
  std::vector<uint32_t> edges;
  for (uint64_t e = 1; e <= UINT32_MAX; e *= 2) edges.push_back(static_cast<uint32_t>(e));
  for (uint64_t e = 10; e <= UINT32_MAX; e *= 10) edges.push_back(static_cast<uint32_t>(e));
  for (uint32_t e : edges) {
    for (uint32_t v : {e - 1, e, e + 1}) {
      EXPECT_EQ(internal::DecimalDigits(v), std::to_string(v).size()) << v;
    }
  }
  EXPECT_EQ(internal::DecimalDigits(uint32_t{UINT32_MAX}), 10u);
}

// A writer appends the same bytes as Add() and AddDecimal(), after the pairs already held,
// and makes room for them at once: here beyond the buffer's first capacity.
TEST(RecordContentsTest, WriterWritesWhatAddWrites) {
  const std::string long_value(700, 'v');
  RecordContents by_writer, by_add;
  by_writer.Add("first", "1");
  by_add.Add("first", "1");
  {
    RecordContents::Writer w(by_writer, internal::ContentBound(1, internal::kMaxDecimalDigits) +
                                            internal::ContentBound(4, long_value.size()) +
                                            internal::ContentBound(1, 0));
    w.AddDecimal("n", UINT64_MAX);
    w.Add("long", long_value);
    w.Add("e", "");
    w.Commit();
  }
  by_add.AddDecimal("n", UINT64_MAX);
  by_add.Add("long", long_value);
  by_add.Add("e", "");
  EXPECT_EQ(by_writer.wire(), by_add.wire());
  by_writer.Add("after", "x");  // the writer's end is where the next pair goes
  by_add.Add("after", "x");
  EXPECT_EQ(by_writer.wire(), by_add.wire());
  EXPECT_EQ(by_writer.Pairs().size(), 5u);
}

// Reused for many records, a buffer grows as needed and Clear starts the next record.
TEST(RecordContentsTest, GrowsAndClears) {
  RecordContents contents;
  const std::string value(3000, 'v');
  for (int i = 0; i < 5; ++i) contents.Add("k" + std::to_string(i), value);
  contents.AddDecimal("n", 7u);
  std::vector<Content> pairs = contents.Pairs();
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[4].key, "k4");
  EXPECT_EQ(pairs[4].value, value);
  EXPECT_EQ(pairs[5].value, "7");

  contents.Clear();
  EXPECT_TRUE(contents.wire().empty());
  contents.Add("only", "one");
  pairs = contents.Pairs();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].key, "only");
  EXPECT_EQ(pairs[0].value, "one");
}

}  // namespace
}  // namespace rampart::logstore
