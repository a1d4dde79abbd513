// The buffer pool hands out empty buffers and reuses storage.
#include "rivet/util/bufferpool/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>

namespace rampart::rivet {
namespace {

TEST(BufferPoolTest, PutEmptiesAndKeepsStorage) {
  BufferPtr b = bufferpool::Get();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Len(), 0u);
  b->Append(std::string(1000, 'x'));
  b->Advance(10);
  // Len counts from the read position: 1000 - 10 = 990.
  EXPECT_EQ(b->Len(), 990u);
  Buffer* raw = b.get();
  const size_t cap = b->Bytes().capacity();
  bufferpool::Put(std::move(b));
  BufferPtr again = bufferpool::Get();  // same thread: its own idle buffer
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_TRUE(again->Unread().empty());
  // Put clears the contents but not the storage, and this capacity is far below the 1 << 20 bytes
  // above which a buffer is released.
  EXPECT_EQ(again->Bytes().capacity(), cap);
  bufferpool::Put(std::move(again));
}

TEST(BufferPoolTest, ThreadsShare) {
  std::thread a([] {
    for (int i = 0; i < 1000; ++i) {
      BufferPtr b = bufferpool::Get();
      // Each thread holds one buffer at a time, so later rounds reuse its own idle one; text left
      // from the round before would show up as length 4.
      EXPECT_EQ(b->Len(), 0u);
      b->Append("data");
      bufferpool::Put(std::move(b));
    }
  });
  std::thread c([] {
    for (int i = 0; i < 1000; ++i) {
      BufferPtr b = bufferpool::Get();
      EXPECT_EQ(b->Len(), 0u);
      b->Append("more");
      bufferpool::Put(std::move(b));
    }
  });
  a.join();
  c.join();
}

}  // namespace
}  // namespace rampart::rivet
