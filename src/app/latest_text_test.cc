#include "app/latest_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rampart::app {
namespace {

void SetOnNewThread(LatestText& latest, uint64_t order, const std::string& text) {
  std::thread([&] { latest.Set(order, text); }).join();
}

TEST(LatestTextTest, KeepsTextsOfEveryLength) {
  // Every length up to the inline limit and just past it, and far beyond (those take the
  // locked path). Each text sits in a heap block of exactly its size, so that a read past
  // its end shows under AddressSanitizer, and follows a longer one on the same slot.
  std::vector<std::size_t> sizes;
  for (std::size_t size = 0; size <= LatestText::kInlineBytes + 1; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {40, 200});
  LatestText latest;
  uint64_t order = 0;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    auto block = std::make_unique<char[]>(size);
    std::copy(text.begin(), text.end(), block.get());
    latest.Set(++order, std::string(300, 'z'));
    latest.Set(++order, std::string_view(block.get(), size));
    EXPECT_EQ(latest.Get(), text);
  }
}

TEST(LatestTextTest, HighestOrderWinsAcrossThreads) {
  LatestText latest;
  EXPECT_EQ(latest.Get(), "");
  latest.Set(1, "first");
  SetOnNewThread(latest, 2, "second");
  EXPECT_EQ(latest.Get(), "second");
  latest.Set(3, std::string(50, 'L'));  // this thread again, now with a long text
  EXPECT_EQ(latest.Get(), std::string(50, 'L'));
  SetOnNewThread(latest, 4, "fourth");
  EXPECT_EQ(latest.Get(), "fourth");
  latest.Set(5, "fifth");  // back from long to short on the same slot
  EXPECT_EQ(latest.Get(), "fifth");
}

// A thread remembers its slot per object: objects used in turn, and a new object that may
// take a destroyed one's address, each keep their own texts.
TEST(LatestTextTest, ObjectsKeepTheirOwnSlots) {
  LatestText a, b;
  a.Set(1, "a1");
  b.Set(1, "b1");
  a.Set(2, "a2");
  EXPECT_EQ(a.Get(), "a2");
  EXPECT_EQ(b.Get(), "b1");

  auto gone = std::make_unique<LatestText>();
  gone->Set(7, "gone");
  gone.reset();
  auto fresh = std::make_unique<LatestText>();
  EXPECT_EQ(fresh->Get(), "");
  fresh->Set(1, "fresh");
  EXPECT_EQ(fresh->Get(), "fresh");
}

// Writers set texts of one letter each (the letter changes with every write), inline and
// long, while a reader reads: every read is one write's whole text, never a mix of two.
TEST(LatestTextTest, ReadsAreNeverTorn) {
  LatestText latest;
  std::atomic<uint64_t> order{0};
  std::atomic<bool> done{false};
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string t = latest.Get();
      const bool whole = t.empty() || ((t.size() == 8 || t.size() == 32 || t.size() == 40) &&
                                       t.find_first_not_of(t[0]) == std::string::npos);
      if (!whole) bad.push_back(t);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      constexpr std::size_t kSizes[] = {8, 32, 40};
      for (int i = 0; i < 200000; ++i) {
        latest.Set(order.fetch_add(1) + 1, std::string(kSizes[i % 3], static_cast<char>('a' + i % 26)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_THAT(bad, ::testing::IsEmpty());
}

}  // namespace
}  // namespace rampart::app
