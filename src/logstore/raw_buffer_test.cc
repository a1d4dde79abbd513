#include "logstore/raw_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

namespace rampart::logstore {
namespace {

// Bytes written before a growth (which may move the mapping) are all still there after it,
// and a cleared buffer keeps its room for the next batch.
TEST(RawBufferTest, GrowingPastTheCapacityKeepsTheBytes) {
  RawBuffer b(100);
  const std::size_t room = b.capacity();
  ASSERT_GE(room, 100u);
  std::string expected;
  for (int i = 0; expected.size() < 3 * room; ++i) {
    const std::string piece(static_cast<std::size_t>(37 + i % 50), static_cast<char>('a' + i % 26));
    b.Append(piece);
    expected += piece;
  }
  EXPECT_GT(b.capacity(), room);
  EXPECT_EQ(b.view(), expected);

  RawBuffer moved = std::move(b);
  EXPECT_EQ(moved.view(), expected);
  EXPECT_EQ(b.size(), 0u);
  moved.Clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_GT(moved.capacity(), room);
  moved.Append("x");
  EXPECT_EQ(moved.view(), "x");
}

TEST(RawBufferTest, AnEmptyBufferMapsOnFirstWrite) {
  RawBuffer b;
  EXPECT_EQ(b.capacity(), 0u);
  std::memcpy(b.Extend(5), "hello", 5);
  EXPECT_EQ(b.view(), "hello");
}

}  // namespace
}  // namespace rampart::logstore
