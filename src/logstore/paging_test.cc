// The paging loop of GetAllLogs, the insert time rule and the compact row store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logstore/project.h"
#include "logstore/rows.h"

namespace rampart::logstore {
namespace {

// A page source over `matching` rows that records the queries it was asked.
struct ScriptedPages {
  // Each row's value is its own index, so a test can tell a skipped or repeated page from a right
  // one. The lambda from Fetch() captures `this`, so the object must outlive the FetchAllPages
  // call.
  int64_t matching = 0;
  int fail_on_request = 0;  // 1-based; 0: never
  std::vector<std::string> queries;

  PageFetch Fetch() {
    return [this](const std::string& page_query, Rows& out) -> Result<std::size_t> {
      queries.push_back(page_query);
      if (static_cast<int>(queries.size()) == fail_on_request) {
        return Status::Unavailable("InternalServerError: boom (HTTP 500)");
      }
      // The last LIMIT is the one the paging loop appended. For "q | select a LIMIT 20000, 10000"
      // stoll reads "20000, 10000" and stops at the comma, giving offset 20000.
      auto limit = page_query.rfind(" LIMIT ");
      int64_t offset = std::stoll(page_query.substr(limit + 7));
      // With 25,000 matching rows, offset 20000 yields min(10000, 5000) = 5000 rows; an offset
      // past the end yields none.
      int64_t n = std::max<int64_t>(0, std::min<int64_t>(kPageRows, matching - offset));
      for (int64_t i = 0; i < n; ++i) {
        out.AddField("devicecode", std::to_string(offset + i));
        out.EndRow();
      }
      return static_cast<std::size_t>(n);
    };
  }
};

TEST(FetchAllPagesTest, RequestCountsAndRows) {
  struct Case {
    int64_t matching;
    std::size_t requests;
    std::size_t rows;
  };
  // A short page ends the loop, so 9,999 rows take one request, while 10,000 need a second, empty
  // page to show the end. Fetching stops after 100 pages: 1,500,000 matching rows give the first
  // 1,000,000 and still count as success.
  for (Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{9'999, 1, 9'999}, Case{10'000, 2, 10'000},
                 Case{25'000, 3, 25'000}, Case{1'000'000, 100, 1'000'000},
                 Case{1'500'000, 100, 1'000'000}}) {
    ScriptedPages pages{.matching = c.matching};
    auto rows = FetchAllPages("* | select distinct devicecode", pages.Fetch());
    ASSERT_TRUE(rows.has_value()) << c.matching;
    EXPECT_EQ(pages.queries.size(), c.requests) << c.matching;
    EXPECT_EQ(rows->size(), c.rows) << c.matching;
    // With zero rows, c.rows - 1 would wrap around.
    if (c.rows > 0) {
      EXPECT_EQ((*rows)[c.rows - 1].Get("devicecode"), std::to_string(c.rows - 1));
    }
  }
}

TEST(FetchAllPagesTest, PageQueriesCarryOffsetAndCount) {
  ScriptedPages pages{.matching = 25'000};
  ASSERT_TRUE(FetchAllPages("q | select a", pages.Fetch()).has_value());
  EXPECT_EQ(pages.queries, (std::vector<std::string>{"q | select a LIMIT 0, 10000",
                                                     "q | select a LIMIT 10000, 10000",
                                                     "q | select a LIMIT 20000, 10000"}));
}

// The two pages fetched before the failure are not returned, and three queries in all show that
// the failed page is neither retried nor followed by another.
TEST(FetchAllPagesTest, ErrorOnThirdPageGivesThatErrorAndNoRows) {
  ScriptedPages pages{.matching = 50'000, .fail_on_request = 3};
  auto rows = FetchAllPages("q | select a", pages.Fetch());
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message(), "InternalServerError: boom (HTTP 500)");
  EXPECT_EQ(pages.queries.size(), 3u);
}

TEST(RecordTimeTest, OnlyOneNonZeroValueIsUsed) {
  EXPECT_EQ(RecordTime({}, 77), 77u);
  EXPECT_EQ(RecordTime({0}, 77), 77u);
  EXPECT_EQ(RecordTime({5, 6}, 77), 77u);
  EXPECT_EQ(RecordTime({5}, 77), 5u);
  EXPECT_EQ(RecordTime({0xffffffffu}, 77), 0xffffffffu);
}

TEST(RowsTest, RowsKeepTheirFieldsAndShareNames) {
  Rows rows;
  rows.AddField("devicecode", "d1");
  rows.AddField("__time__", "1");
  rows.EndRow();
  // Closing a row with nothing added still counts as a row, so later indexes shift by one.
  rows.EndRow();  // a row without fields
  rows.AddField("devicecode", "");
  rows.EndRow();
  rows.AddField("devicecode", "dropped");
  rows.DropOpenRow();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Get("devicecode"), "d1");
  EXPECT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0].ToMap(), (std::map<std::string, std::string>{{"__time__", "1"}, {"devicecode", "d1"}}));
  EXPECT_EQ(rows[1].size(), 0u);
  EXPECT_FALSE(rows[1].Get("devicecode").has_value());
  // A field stored with an empty value is present, unlike the missing field of row 1.
  EXPECT_EQ(rows[2].Get("devicecode"), "");
  std::size_t n = 0;
  for (Rows::Row r : rows) n += r.size();
  EXPECT_EQ(n, 3u);
}

// The bound allows about 58.7 bytes a row. The three field names alone have 28 characters, so the
// store has to share them between rows.
TEST(RowsTest, AMillionRowsStayCompact) {
  Rows rows;
  for (int i = 0; i < 1'000'000; ++i) {
    rows.AddField("devicecode", "device-" + std::to_string(i));
    rows.AddField("__source__", "");
    rows.AddField("__time__", "1735689600");
    rows.EndRow();
  }
  // 26 bytes of values and 12 bytes of row per row, plus the slack of growing vectors.
  EXPECT_LT(rows.MemoryBytes(), 56u * 1024 * 1024) << rows.MemoryBytes();
  EXPECT_EQ(rows[999'999].Get("devicecode"), "device-999999");
}

}  // namespace
}  // namespace rampart::logstore
