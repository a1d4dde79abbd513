// Creating logstores and indexes from definition text, against the log-service emulator.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "logstore/logstore.h"
#include "logstore/testing/requests.h"
#include "logstore/testing/sls_emulator.h"
#include "testing/capturing_logger.h"

namespace rampart::logstore {
namespace {

using namespace std::chrono_literals;
using testing::ParseRequests;

// What the emulator holds for one logstore.
struct Stored {
  // Copied out of the parsed listing, so a Stored stays valid after the parser is gone.
  std::string name;
  int64_t ttl = 0, shard = 0, max_split = 0;
  bool auto_split = false;
  std::string index;  // JSON text, "null" without index
};

// gtest builds a new fixture for each test, so logstores, planned faults and recorded requests
// never carry over from one test to the next. Checks compare three views of a run: the returned
// Status, the logstores the emulator ends up holding, and the captured log lines.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed start returns from SetUp before lp_ is set; gtest then skips the test body, so Run
    // never dereferences a null lp_.
    ASSERT_TRUE(emu_.Start()) << emu_.start_error();
    SetLogger(logger_);
    lp_ = std::make_unique<LogProject>(emu_.project(), emu_.endpoint(), testing::kTestKeyId,
                                       testing::kTestKeySecret);
  }
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  // Passes a zero pause: with the default of 15 seconds, a run that creates two logstores would
  // take at least 30 seconds.
  Status Run(std::string_view json) { return CreateLogStoreByJSONString(*lp_, json, 0ms); }

  // Reads the emulator's own listing instead of asking through the client, so the result does not
  // depend on the lookup code under test. A missing field or one of another type makes simdjson
  // throw, which fails the test.
  std::vector<Stored> Stores() {
    std::vector<Stored> out;
    simdjson::dom::parser parser;
    simdjson::padded_string text(emu_.LogStores());
    for (simdjson::dom::element e : parser.parse(text).get_array()) {
      Stored s;
      s.name = std::string(std::string_view(e["logstoreName"]));
      s.ttl = int64_t(e["ttl"]);
      s.shard = int64_t(e["shardCount"]);
      s.max_split = int64_t(e["maxSplitShard"]);
      s.auto_split = bool(e["autoSplit"]);
      // Minified text has no optional whitespace, so tests can compare a whole index with one
      // string; a JSON null becomes "null".
      s.index = simdjson::minify(e["index"]);
      out.push_back(s);
    }
    return out;
  }

  // Declared before lp_ and so destroyed after it: the emulator outlives the client that points at
  // it.
  testing::SlsEmulator emu_;
  std::unique_ptr<LogProject> lp_;
  std::shared_ptr<rampart::testing::CapturingLogger> logger_ =
      std::make_shared<rampart::testing::CapturingLogger>();
};

TEST_F(ProvisionTest, CreatesLogStoresWithIndexesAndSkipsExistingOnes) {
  emu_.CreateLogStore("existing");
  ASSERT_TRUE(Run(R"([
      {"name":"existing","ttl":99,"shard":9},
      {"name":"with_index","ttl":30,"shard":2,"autosplit":true,"max_split_shard":64,
       "indexs":{"hallip":{"type":"text","doc_value":false,"alias":"ip","chn":true},
                 "n":{"token":[";"],"caseSensitive":true,"doc_value":true}}},
      {"name":"plain","ttl":7,"shard":1}])")
                  .ok());
  auto stores = Stores();
  ASSERT_EQ(stores.size(), 3u);
  // The definition asks for 99, so 30 can only come from the emulator's own creation of this
  // logstore.
  EXPECT_EQ(stores[0].ttl, 30);  // unchanged despite the definition
  EXPECT_EQ(stores[0].index, "null");
  EXPECT_EQ(stores[1].name, "with_index");
  EXPECT_TRUE(stores[1].auto_split);
  EXPECT_EQ(stores[1].max_split, 64);
  // The raw string needs the delimiter j because the list itself contains a parenthesis followed
  // by a quote, which would end a plain raw literal. \n and \t stay two-character escapes here, as
  // in the JSON text compared below.
  const std::string tokens = R"j([","," ","'","\"",";","=","(",")","[","]","{","}","?","@","&","<",">","/",":","\n","\t"])j";
  // Shows each conversion of a key: hallip has no token and gets the default separators, its
  // doc_value false is stored as true, and its alias and chn leave no trace. For n the given token
  // and caseSensitive survive, the absent type becomes "long", and doc_value true is stored as
  // false.
  EXPECT_EQ(stores[1].index,
            R"({"line":{"token":)" + tokens + R"(,"caseSensitive":false,"chn":false},"keys":{"hallip":{"token":)" +
                tokens + R"(,"caseSensitive":false,"type":"text","doc_value":true,"chn":false},"n":{"token":[";"],)"
                R"("caseSensitive":true,"type":"long","doc_value":false,"chn":false}}})");
  EXPECT_EQ(stores[2].name, "plain");
  EXPECT_EQ(stores[2].max_split, 16);
  // Without "indexs" the logstore still gets the full-text part, and the index has no "keys"
  // member at all.
  EXPECT_EQ(stores[2].index, R"({"line":{"token":)" + tokens + R"(,"caseSensitive":false,"chn":false}})");
  // The counter runs over the whole list, skipped logstores included. Only with_index logs an "add
  // index" line, although plain receives an index too.
  EXPECT_EQ(logger_->Lines(), (std::vector<std::string>{
                                  "[INFO] [1/3] logstore existing was exist",
                                  "[INFO] [2/3] creating with_index",
                                  "[INFO] add index for with_index...",
                                  "[INFO] created successfully [with_index]",
                                  "[INFO] [3/3] creating plain",
                                  "[INFO] created successfully [plain]",
                              }));
}

TEST_F(ProvisionTest, MalformedTextCreatesNothingAndIsNoError) {
  ::testing::internal::CaptureStderr();
  // The first object is complete but the array never closes; "a" must still not be created, since
  // nothing is sent unless the whole text parses.
  EXPECT_TRUE(Run(R"([{"name":"a","ttl":1},)").ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Json Decode[[{\"name\":\"a\",\"ttl\":1},] Error:"), std::string::npos) << err;
  EXPECT_TRUE(Stores().empty());
  EXPECT_TRUE(ParseRequests(emu_.Requests()).empty());
}

// Unlike broken syntax, a wrong type costs just that field: the string "30" leaves ttl at 0, the
// error is printed, and both logstores are still created.
TEST_F(ProvisionTest, WrongTypedFieldStaysZeroAndEveryDefinitionIsProcessed) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(Run(R"([{"name":"first","ttl":"30","shard":2},{"name":"second","ttl":5,"shard":1}])").ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error:cannot decode a JSON string into field ttl of type integer"), std::string::npos) << err;
  auto stores = Stores();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].ttl, 0);
  EXPECT_EQ(stores[1].ttl, 5);
}

TEST_F(ProvisionTest, FirstFailureEndsTheRun) {
  // "skip":1 lets the creation of "one" through and fails that of "two".
  emu_.AddFault(R"({"op":"CreateLogStore","skip":1,"status":500,"error_code":"InternalServerError","message":"down"})");
  Status s = Run(R"([{"name":"one","ttl":1,"shard":1},{"name":"two","ttl":1,"shard":1},{"name":"three","ttl":1,"shard":1}])");
  // rfind with position 0 tests for a prefix; the request id that follows differs from run to run.
  EXPECT_EQ(s.message().rfind("failed to create logstore [two] InternalServerError: down (HTTP 500, request ", 0), 0u)
      << s.message();
  auto stores = Stores();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].name, "one");
  for (const auto& r : ParseRequests(emu_.Requests())) EXPECT_EQ(r.query.find("three"), std::string::npos);
  // A lookup comes before each creation and another after a successful one; going on to "three"
  // would have made a fourth.
  EXPECT_EQ(ParseRequests(emu_.Requests(), "GetLogStore").size(), 3u);  // one, one again, two
}

TEST_F(ProvisionTest, LookupErrorsOtherThanMissingLogStore) {
  emu_.AddFault(R"({"op":"GetLogStore","status":403,"error_code":"Unauthorized","message":"denied"})");
  Status s = Run(R"([{"name":"one","ttl":1,"shard":1}])");
  EXPECT_EQ(s.message().rfind("unknown error: Unauthorized: denied (HTTP 403", 0), 0u) << s.message();

  LogProject missing("no-such-project", emu_.endpoint(), testing::kTestKeyId, testing::kTestKeySecret);
  s = CreateLogStoreByJSONString(missing, R"([{"name":"one","ttl":1,"shard":1}])", 0ms);
  EXPECT_EQ(s.message().rfind("project not exist [no-such-project] ProjectNotExist: ", 0), 0u) << s.message();

  // The logstore "one" is created before its index is refused, so it exists from here on.
  emu_.AddFault(R"({"op":"CreateIndex","status":400,"error_code":"ParameterInvalid","message":"bad"})");
  s = Run(R"([{"name":"one","ttl":1,"shard":1}])");
  EXPECT_EQ(s.message().rfind("failed to add index for one ParameterInvalid: bad (HTTP 400", 0), 0u) << s.message();

  // The lookup after creating fails: the first lookup finds nothing, the second is refused.
  emu_.AddFault(R"({"op":"GetLogStore","skip":1,"status":500,"error_code":"InternalServerError","message":"gone"})");
  // Needs a name not yet created: for "one" the first lookup would succeed, the definition would
  // be skipped, and the fault waiting for the second lookup would not fire.
  s = Run(R"([{"name":"later","ttl":1,"shard":1}])");
  EXPECT_EQ(s.message().rfind("failed to get logstore object [later] InternalServerError: gone (HTTP 500", 0), 0u)
      << s.message();
}

TEST_F(ProvisionTest, BuildFromFileReportsEveryStep) {
  ProjectOptions o;
  o.create_settle = 0ms;
  Project project(emu_.Config(), o);
  std::string path = ::testing::TempDir() + "/logstores.json";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(R"([{"name":"from_file","ttl":3,"shard":1}])", f);
  std::fclose(f);
  // No status is checked here; the outcome is judged by the log lines alone.
  project.BuildLogStoreByFile(path);
  EXPECT_EQ(logger_->Lines(), (std::vector<std::string>{
                                  "[INFO] project name is test-project",
                                  "[INFO] [1/1] creating from_file",
                                  "[INFO] created successfully [from_file]",
                                  "[INFO] done [test-project]",
                              }));
  logger_->Clear();
  ::testing::internal::CaptureStderr();
  project.BuildLogStoreByFile("/nonexistent/defs.json");
  ::testing::internal::GetCapturedStderr();
  // The closing "done" line marks the end of the call, not success: it follows the errors as well.
  EXPECT_EQ(logger_->Lines(), (std::vector<std::string>{
                                  "[INFO] project name is test-project",
                                  "[ERROR] configuration file don't exist [/nonexistent/defs.json]",
                                  "[ERROR] failed to read config file [/nonexistent/defs.json] open "
                                  "/nonexistent/defs.json: No such file or directory",
                                  "[INFO] done [test-project]",
                              }));
}

}  // namespace
}  // namespace rampart::logstore
