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

// The bytes the log service receives, written out by hand from the protobuf encoding:
// one-byte lengths, the Content length crossing into two bytes, empty and zero values.
TEST(RecordContentsTest, WireBytesAreTheProtobufEncoding) {
  using namespace std::string_literals;
  RecordContents c;
  c.AddDecimal("userid", 123456789u);
  c.AddDecimal("version", uint64_t{10000000000000000000u});
  c.AddDecimal("hallport", uint16_t{0});
  c.Add("devicecode", "");
  c.Add("time", "2026-12-25 13:00:00");
  c.Add(std::string(100, 'k'), std::string(30, 'v'));
  c.AddDecimal(std::string(120, 'n'), uint32_t{4294967295u});
  const std::string expected =
      "\x12\x13\x0a\x06userid\x12\x09"
      "123456789"
      "\x12\x1f\x0a\x07version\x12\x14"
      "10000000000000000000"
      "\x12\x0d\x0a\x08hallport\x12\x01"
      "0"
      "\x12\x0e\x0a\x0a"
      "devicecode\x12\x00"s +
      "\x12\x1b\x0a\x04time\x12\x13"
      "2026-12-25 13:00:00"
      "\x12\x86\x01\x0a\x64" +
      std::string(100, 'k') + "\x12\x1e" + std::string(30, 'v') + "\x12\x86\x01\x0a\x78" +
      std::string(120, 'n') + "\x12\x0a" + "4294967295";
  EXPECT_EQ(c.wire(), expected);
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
