// RatedBytePool: bounded FIFO of fixed-width arrays; never blocks.
#include "rivet/util/bytepool/rated_byte_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace rampart::rivet {
namespace {

// Writes the whole capacity, not just the first len bytes, so a test can see what lies past the
// length. Filled(2, 8, 7) sets eight bytes to 7, which is why WidthRules still reads four of them
// once the length has grown from 2 to 4.
ByteArray Filled(size_t len, size_t cap, uint8_t v) {
  ByteArray b(len, cap);
  for (size_t i = 0; i < b.capacity(); ++i) b.data()[i] = v;
  return b;
}

TEST(RatedBytePoolTest, FirstInFirstOutWithDrops) {
  RatedBytePool pool(2, 4);
  EXPECT_EQ(pool.Width(), 4u);
  ByteArray fresh = pool.Get();
  ASSERT_EQ(fresh.size(), 4u);
  EXPECT_EQ(fresh.capacity(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(fresh.data()[i], 0);

  ByteArray a = Filled(4, 4, 1), b = Filled(4, 4, 2), c = Filled(4, 4, 3);
  // Taken before the moves, because the test recognises the arrays later by their storage, not by
  // their contents.
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  pool.Put(std::move(c));  // full: dropped
  // Capacity() counts the arrays held at the moment, not the room: two of three were kept, and
  // after two Gets it is 0.
  EXPECT_EQ(pool.Capacity(), 2u);
  EXPECT_EQ(pool.Get().data(), pa);
  EXPECT_EQ(pool.Get().data(), pb);
  EXPECT_EQ(pool.Capacity(), 0u);
  ByteArray made = pool.Get();
  EXPECT_NE(made.data(), pa);
  EXPECT_EQ(made.data()[0], 0);
}

TEST(RatedBytePoolTest, WidthRules) {
  RatedBytePool pool(4, 4);
  pool.Put(ByteArray(3, 3));  // too small
  EXPECT_EQ(pool.Capacity(), 0u);

  // Length 2 is below the width of 4, yet the array is kept: the capacity is what must reach the
  // width.
  ByteArray wide = Filled(2, 8, 7);  // length 2, capacity 8
  const uint8_t* p = wide.data();
  pool.Put(std::move(wide));
  EXPECT_EQ(pool.Capacity(), 1u);
  ByteArray back = pool.Get();
  EXPECT_EQ(back.data(), p);
  EXPECT_EQ(back.size(), 4u);
  EXPECT_EQ(back.capacity(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(back.data()[i], 7);  // as they were

  ByteArray r = RatedBytePool::Reset(std::move(back));
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.capacity(), 8u);
  EXPECT_EQ(r.data(), p);
  EXPECT_EQ(pool.Capacity(), 0u);  // Reset does not touch the pool
}

TEST(RatedBytePoolTest, ManyThreadsNeverShareAnArray) {
  RatedBytePool pool(8, 4);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &clashes, t] {
      // Marks run from 1 to 4, so none equals the zero bytes of a fresh array.
      const uint8_t mark = static_cast<uint8_t>(t + 1);
      for (int i = 0; i < 20000; ++i) {
        // Four threads holding two arrays each can have eight out at once, which is just the room
        // of the pool.
        ByteArray a = pool.Get(), b = pool.Get();
        EXPECT_EQ(a.size(), 4u);
        std::memset(a.data(), mark, 4);
        std::memset(b.data(), mark, 4);
        // Gives another thread a chance to write between the marking and the check, where a shared
        // array would show.
        std::this_thread::yield();
        for (size_t k = 0; k < 4; ++k) {
          if (a.data()[k] != mark || b.data()[k] != mark) clashes.fetch_add(1);
        }
        pool.Put(std::move(a));
        pool.Put(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(pool.Capacity(), 8u);
  size_t drained = 0;
  // The loop has to ask Capacity(), since Get() on an empty pool makes a new array and would never
  // signal the end.
  while (pool.Capacity() > 0) {
    (void)pool.Get();
    ++drained;
  }
  EXPECT_LE(drained, 8u);
}

TEST(RatedBytePoolTest, ZeroRoomKeepsNothing) {
  RatedBytePool pool(0, 4);
  pool.Put(ByteArray(4));
  EXPECT_EQ(pool.Capacity(), 0u);
  EXPECT_EQ(pool.Get().size(), 4u);
}

}  // namespace
}  // namespace rampart::rivet
