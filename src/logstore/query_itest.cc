// Paged analytic queries, the logstore cache and error texts against the log-service emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "logstore/logstore.h"
#include "logstore/testing/requests.h"
#include "logstore/testing/sls_emulator.h"

namespace rampart::logstore {
namespace {

using namespace std::chrono_literals;
using testing::ParseRequests;
using testing::WaitFor;

constexpr char kStore[] = "login_for_defense";
constexpr char kQuery[] = "hallip:\"10.1.2.3\" | select distinct devicecode";

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start()) << emu_.start_error();
    emu_.CreateLogStore(kStore);
    ProjectOptions o;
    o.producer.linger = 50ms;
    auto p = NewProject(emu_.Config(), o);
    ASSERT_TRUE(p.has_value());
    project_ = std::move(p).value();
  }

  // Stores `n` logins through `hallip` with distinct device codes, one other address's login,
  // and one login of the address outside the time range.
  void Store(int n) {
    for (int i = 0; i < n; ++i) {
      std::string code = "dev-" + std::to_string(i);
      Content c[] = {{"hallip", "10.1.2.3"}, {"devicecode", code}};
      ASSERT_TRUE(project_->Insert(kStore, "rampart", c, {kTime}).ok());
    }
    ASSERT_TRUE(project_->Insert(kStore, "rampart", {{"hallip", "10.9.9.9"}, {"devicecode", "x"}}, {kTime}).ok());
    ASSERT_TRUE(project_->Insert(kStore, "rampart", {{"hallip", "10.1.2.3"}, {"devicecode", "old"}}, {kTime - 4000}).ok());
    ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == n + 2; }, 60s));
    emu_.Reset();
  }

  Result<Rows> Query() { return project_->GetAllLogs(kStore, "", kQuery, kTime - 1800, kTime + 1, false); }

  std::vector<std::string> GetLogsQueries() {
    std::vector<std::string> out;
    for (const auto& r : ParseRequests(emu_.Requests(), "GetLogs")) out.push_back(r.query);
    return out;
  }

  static constexpr uint32_t kTime = 1735689600;
  testing::SlsEmulator emu_;
  std::unique_ptr<Project> project_;
};

TEST_F(QueryTest, NoRowsCostOneRequest) {
  Store(0);
  auto rows = Query();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(GetLogsQueries(), std::vector<std::string>{std::string(kQuery) + " LIMIT 0, 10000"});
}

TEST_F(QueryTest, ExactlyOneFullPageCostsTwoRequests) {
  Store(10'000);
  auto rows = Query();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->size(), 10'000u);
  EXPECT_EQ(GetLogsQueries().size(), 2u);
}

TEST_F(QueryTest, BetweenTwoAndThreePagesCostThreeRequestsAndReturnEveryRow) {
  Store(25'000);
  auto rows = Query();
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 25'000u);
  std::set<std::string> codes;
  for (Rows::Row r : *rows) codes.insert(std::string(r.Get("devicecode").value_or("")));
  EXPECT_EQ(codes.size(), 25'000u);
  EXPECT_FALSE(codes.contains("x"));
  EXPECT_FALSE(codes.contains("old"));
  EXPECT_EQ(GetLogsQueries(), (std::vector<std::string>{std::string(kQuery) + " LIMIT 0, 10000",
                                                        std::string(kQuery) + " LIMIT 10000, 10000",
                                                        std::string(kQuery) + " LIMIT 20000, 10000"}));
}

TEST_F(QueryTest, ErrorOnThirdPageGivesThatErrorAndNoRows) {
  Store(25'000);
  emu_.AddFault(R"({"op":"GetLogs","skip":2,"status":500,"error_code":"InternalServerError","message":"boom"})");
  auto rows = Query();
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().message().rfind("InternalServerError: boom (HTTP 500, request ", 0), 0u)
      << rows.error().message();
  EXPECT_EQ(GetLogsQueries().size(), 3u);
}

TEST_F(QueryTest, QuotedSearchValueMatchesOnlyThatText) {
  Store(0);
  ASSERT_TRUE(project_->Insert(kStore, "rampart", {{"hallip", "a\"b\\c'd"}, {"devicecode", "q"}}, {kTime}).ok());
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 3; }));
  auto rows = project_->GetAllLogs(kStore, "", "hallip:\"a\\\"b\\\\c'd\" | select distinct devicecode",
                                   kTime - 10, kTime + 10, false);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get("devicecode"), "q");
}

TEST_F(QueryTest, LookupFailureIsNotCachedAndSuccessIs) {
  auto first = project_->GetLogStore("later");
  ASSERT_FALSE(first.has_value());
  EXPECT_NE(first.error().message().find("LogStoreNotExist"), std::string::npos);
  EXPECT_EQ(first.error().code(), StatusCode::kNotFound);
  emu_.CreateLogStore("later");
  ASSERT_TRUE(project_->GetLogStore("later").has_value());
  ASSERT_TRUE(project_->GetLogStore("later").has_value());
  EXPECT_EQ(ParseRequests(emu_.Requests(), "GetLogStore").size(), 2u);
}

TEST_F(QueryTest, ServiceErrorsCarryTheirCode) {
  auto missing = project_->GetAllLogs("nosuch", "", kQuery, 1, 2, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("LogStoreNotExist"), std::string::npos);

  Options other = emu_.Config();
  other.name = "other-project";
  Project wrong_project(other);
  auto no_project = wrong_project.GetLogStore(kStore);
  ASSERT_FALSE(no_project.has_value());
  EXPECT_NE(no_project.error().message().find("ProjectNotExist"), std::string::npos);

  Options bad_key = emu_.Config();
  bad_key.access_key_secret = "wrong";
  Project bad(bad_key);
  auto denied = bad.GetAllLogs(kStore, "", kQuery, 1, 2, false);
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().message().find("SignatureNotMatch"), std::string::npos);

  Options closed = emu_.Config();
  closed.endpoint = "127.0.0.1:1";
  Project nowhere(closed);
  auto refused = nowhere.GetLogStore(kStore);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("request failed: ", 0), 0u);
}

TEST(DefaultProjectTest, LibraryFunctionsNeedInitThenForward) {
  Status s = Insert(kStore, "rampart", std::map<std::string, std::string>{{"a", "b"}});
  EXPECT_EQ(s.message(), kNoDefaultProjectText);
  EXPECT_FALSE(GetAllLogs(kStore, "", kQuery, 1, 2, false).has_value());

  testing::SlsEmulator emu;
  ASSERT_TRUE(emu.Start()) << emu.start_error();
  emu.CreateLogStore(kStore);
  ProjectOptions o;
  o.producer.linger = 50ms;
  ASSERT_TRUE(Init(emu.Config(), o).ok());
  ASSERT_NE(DefaultProject(), nullptr);
  ASSERT_TRUE(Insert(kStore, "rampart", {{"hallip", "10.1.2.3"}, {"devicecode", "d"}}, {1735689600}).ok());
  ASSERT_TRUE(WaitFor([&] { return emu.Count(kStore) == 1; }));
  auto rows = GetAllLogs(kStore, "", kQuery, 1735689600 - 10, 1735689600 + 10, false);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  DefaultProject()->CloseProducer();
}

}  // namespace
}  // namespace rampart::logstore
