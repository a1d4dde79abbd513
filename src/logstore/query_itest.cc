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

  // Stores `n` logins through `hallip` with distinct device codes (numbered from `first`); on the
  // first call also one other address's login and one login of the address outside the time
  // range. Then forgets the requests so far.
  void Store(int n, int first = 0) {
    const bool first_call = !stored_others_;
    stored_others_ = true;
    for (int i = first; i < first + n; ++i) {
      std::string code = "dev-" + std::to_string(i);
      Content c[] = {{"hallip", "10.1.2.3"}, {"devicecode", code}};
      ASSERT_TRUE(project_->Insert(kStore, "rampart", c, {kTime}).ok());
    }
    if (first_call) {
      ASSERT_TRUE(project_->Insert(kStore, "rampart", {{"hallip", "10.9.9.9"}, {"devicecode", "x"}}, {kTime}).ok());
      ASSERT_TRUE(
          project_->Insert(kStore, "rampart", {{"hallip", "10.1.2.3"}, {"devicecode", "old"}}, {kTime - 4000}).ok());
    }
    ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == first + n + 2; }, 60s));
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
  bool stored_others_ = false;
};

// Pages of 10 000 rows: a query asks for pages until one comes back short, so a full last
// page costs one more (empty) request. Every stored code comes back once; the other
// address's login and the one outside the time range do not.
TEST_F(QueryTest, PagesUntilAShortPageAndReturnsEveryRow) {
  const struct {
    int stored;
    std::vector<std::string> limits;  // of the GetLogs requests, in order
  } cases[] = {
      {0, {" LIMIT 0, 10000"}},
      {10'000, {" LIMIT 0, 10000", " LIMIT 10000, 10000"}},
      {25'000, {" LIMIT 0, 10000", " LIMIT 10000, 10000", " LIMIT 20000, 10000"}},
  };
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Store(c.stored - stored, stored);
    stored = c.stored;
    auto rows = Query();
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(c.stored));
    std::set<std::string> codes;
    for (Rows::Row r : *rows) codes.insert(std::string(r.Get("devicecode").value_or("")));
    EXPECT_EQ(codes.size(), static_cast<std::size_t>(c.stored));
    EXPECT_FALSE(codes.contains("x"));
    EXPECT_FALSE(codes.contains("old"));
    std::vector<std::string> queries;
    for (const auto& limit : c.limits) queries.push_back(kQuery + limit);
    EXPECT_EQ(GetLogsQueries(), queries);
  }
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

// Each failure gives a text that carries the service's error code, or the transport's failure.
TEST_F(QueryTest, ServiceErrorsCarryTheirCode) {
  const struct {
    const char* what;
    std::string project;  // empty: the emulator's
    std::string secret;   // empty: the right one
    std::string endpoint;  // empty: the emulator's
    bool query;            // GetAllLogs, or else GetLogStore
    const char* store;
    const char* text;
    bool at_start;  // the text starts with `text`, or else contains it
  } cases[] = {
      {"no such logstore", "", "", "", true, "nosuch", "LogStoreNotExist", false},
      {"no such project", "other-project", "", "", false, kStore, "ProjectNotExist", false},
      {"a wrong key", "", "wrong", "", true, kStore, "SignatureNotMatch", false},
      {"nobody listening", "", "", "127.0.0.1:1", false, kStore, "request to the log service at http://127.0.0.1:1 failed: ",
       true},
      {"the service's answer names it", "", "", "", false, "nosuch", ", log service at http://127.0.0.1:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options config = emu_.Config();
    if (!c.project.empty()) config.name = c.project;
    if (!c.secret.empty()) config.access_key_secret = c.secret;
    if (!c.endpoint.empty()) config.endpoint = c.endpoint;
    Project project(config);
    Status error = c.query ? project.GetAllLogs(c.store, "", kQuery, 1, 2, false).error()
                           : project.GetLogStore(c.store).error();
    ASSERT_FALSE(error.ok());
    if (c.at_start) {
      EXPECT_EQ(error.message().rfind(c.text, 0), 0u) << error.message();
    } else {
      EXPECT_NE(error.message().find(c.text), std::string::npos) << error.message();
    }
  }
}

TEST(DefaultProjectTest, LibraryFunctionsNeedInitThenForward) {
  Status s = Insert(kStore, "rampart", std::map<std::string, std::string>{{"a", "b"}});
  EXPECT_EQ(s.message(), "log-service project is not initialised");
  auto rows_before = GetAllLogs(kStore, "", kQuery, 1, 2, false);
  ASSERT_FALSE(rows_before.has_value());
  EXPECT_EQ(rows_before.error().message(), "log-service project is not initialised");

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
