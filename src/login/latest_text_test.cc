#include "login/latest_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace rampart::login {
namespace {

void SetOnNewThread(LatestText& latest, uint64_t order, const std::string& text) {
  std::thread([&] { latest.Set(order, text); }).join();
}

TEST(LatestTextTest, HighestOrderWinsAcrossThreads) {
  LatestText latest;
  EXPECT_EQ(latest.Get(), "");
  latest.Set(1, "first");
  SetOnNewThread(latest, 2, "second");
  EXPECT_EQ(latest.Get(), "second");
  latest.Set(3, std::string(300, 'L'));
  EXPECT_EQ(latest.Get(), std::string(300, 'L'));
  latest.Set(4, "");
  EXPECT_EQ(latest.Get(), "");
  SetOnNewThread(latest, 5, "fifth");
  EXPECT_EQ(latest.Get(), "fifth");
}

// A thread that reaches Set() late with an older event must not hide a newer one.
TEST(LatestTextTest, LowerOrEqualOrderArrivingLaterIsIgnored) {
  LatestText latest;
  latest.Set(10, "ten");
  SetOnNewThread(latest, 9, "nine");
  latest.Set(10, "ten again");
  EXPECT_EQ(latest.Get(), "ten");
  latest.Set(11, "eleven");
  EXPECT_EQ(latest.Get(), "eleven");
}

TEST(LatestTextTest, ObjectsKeepTheirOwnTexts) {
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

// Writers set texts of one letter each (the letter changes with every write) while a
// reader reads: every read is one write's whole text, never a mix of two, and at the end
// the text is that of the highest order.
TEST(LatestTextTest, ReadsAreNeverTornAndTheLastOrderWins) {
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
  constexpr int kWrites = 100000;
  constexpr std::size_t kSizes[] = {8, 32, 40};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        latest.Set(order.fetch_add(1) + 1, std::string(kSizes[i % 3], static_cast<char>('a' + i % 26)));
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done.store(true);
  reader.join();
  EXPECT_THAT(bad, ::testing::IsEmpty());
  latest.Set(order.load() + 1, "last");
  EXPECT_EQ(latest.Get(), "last");
}

}  // namespace
}  // namespace rampart::login
