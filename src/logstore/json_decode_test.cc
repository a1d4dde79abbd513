// The lenient JSON decode rules, on the logstore definition list.
#include "logstore/json_decode.h"

#include <gtest/gtest.h>

#include "logstore/provision.h"

namespace rampart::logstore {
namespace {

TEST(JsonDecodeTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  std::vector<LogStoreJSONDefine> defs;
  ASSERT_TRUE(JsonDecodeWithError(
                  R"([{"NAME":"a","Ttl":30,"shard":2,"AutoSplit":true,"extra":{"x":1},
                       "indexs":{"hallip":{"TOKEN":[","],"casesensitive":true,"type":"text",
                                 "doc_value":true,"alias":"ip","chn":true,"json_keys":{"s":1}}}}])",
                  defs)
                  .ok());
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "a");
  EXPECT_EQ(defs[0].ttl, 30);
  EXPECT_EQ(defs[0].shard, 2);
  EXPECT_TRUE(defs[0].autosplit);
  // The text has no key for this field, so it keeps its initial value.
  EXPECT_EQ(defs[0].max_split_shard, 0);
  const IndexKeyDefine& k = defs[0].indexs.at("hallip");
  EXPECT_EQ(k.token, std::vector<std::string>{","});
  EXPECT_TRUE(k.case_sensitive);
  EXPECT_EQ(k.alias, "ip");
  EXPECT_FALSE(k.json_keys.is_null());
}

TEST(JsonDecodeTest, WrongTypeLeavesFieldUnsetAndDecodesTheRest) {
  std::vector<LogStoreJSONDefine> defs;
  // The string "30" is not converted to a number. The error names the field but not the element,
  // and decoding goes on with shard and the second element.
  Status s = JsonDecodeWithError(R"([{"name":"a","ttl":"30","shard":2},{"name":"b","ttl":7}])", defs);
  EXPECT_EQ(s.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message(), "cannot decode a JSON string into field ttl of type integer");
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].ttl, 0);
  EXPECT_EQ(defs[0].shard, 2);
  EXPECT_EQ(defs[1].ttl, 7);
}

TEST(JsonDecodeTest, MalformedTextDecodesNothing) {
  std::vector<LogStoreJSONDefine> defs;
  // The first element is complete, yet the vector stays empty: the whole text must parse into a
  // tree before binding touches the target.
  EXPECT_FALSE(JsonDecodeWithError(R"([{"name":"a"},)", defs).ok());
  EXPECT_TRUE(defs.empty());
  EXPECT_FALSE(JsonDecodeWithError("", defs).ok());
}

TEST(JsonDecodeTest, NullsAndOutOfRangeNumbers) {
  std::map<std::string, int8_t> m;
  // 300 is above 127, the int8_t maximum, so "b" gives the type error while its neighbours are
  // stored. The map still gains a "b" entry holding 0, because the entry is created before its
  // value is bound.
  EXPECT_FALSE(JsonDecodeWithError(R"({"a":1,"b":300,"c":-3})", m).ok());
  EXPECT_EQ(m["a"], 1);
  EXPECT_EQ(m["c"], -3);
  std::string s = "kept";
  // Null returns before the target's type is looked at, so it is no error even for a string.
  EXPECT_TRUE(JsonDecodeWithError("null", s).ok());
  EXPECT_EQ(s, "kept");
  uint32_t u = 0;
  // -1 parses as int64_t and fails the lower bound 0 of uint32_t. 1.5 parses as a double, which an
  // integer target never accepts, so it is not truncated.
  EXPECT_FALSE(JsonDecodeWithError("-1", u).ok());
  EXPECT_FALSE(JsonDecodeWithError("1.5", u).ok());
}

TEST(JsonDecodeTest, WithoutTargetGivesATree) {
  auto tree = JsonDecodeWithError(R"({"a":[1,"x",null],"b":{"c":true}})");
  ASSERT_TRUE(tree.has_value());
  ASSERT_NE(tree->Find("b"), nullptr);
  EXPECT_EQ(tree->Find("b")->Kind(), "object");
  EXPECT_EQ(tree->Find("a")->Kind(), "array");
  // This overload reports failure as nullopt and also writes its line to standard error.
  EXPECT_FALSE(JsonDecode("{").has_value());
}

TEST(JsonDecodeTest, DecodeLineGoesToStandardError) {
  testing::internal::CaptureStderr();
  std::vector<LogStoreJSONDefine> defs;
  JsonDecode("not json", defs);
  std::string line = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD hh:mm:ss " then the text.
  ASSERT_GE(line.size(), 20u);
  // The date takes 10 characters, the time 8, and a space follows each, so the message starts at
  // offset 20. Checking only the separators keeps the test independent of the clock.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  // The 26 characters compared are "Json Decode[" (12), the input (8), "] " (2) and "Erro" (4).
  // They stop before the parser's own wording, which may vary.
  EXPECT_EQ(line.substr(20, 26), "Json Decode[not json] Erro");
  EXPECT_EQ(line.back(), '\n');
}

TEST(IndexKeyTest, DefinitionBecomesFieldKey) {
  IndexKeyDefine plain;
  // An empty definition takes the default token list and the type "long".
  IndexKey k = ToIndexKey(plain);
  EXPECT_EQ(k.token, DefaultParticiple());
  EXPECT_EQ(k.token.size(), 21u);
  EXPECT_EQ(k.type, "long");
  EXPECT_TRUE(k.doc_value);
  // Given tokens replace the default list instead of adding to it. The expected doc_value is the
  // opposite of the one set here, so copying the flag straight across would fail this test.
  IndexKeyDefine full{.token = {";"}, .case_sensitive = true, .type = "text", .doc_value = true};
  k = ToIndexKey(full);
  EXPECT_EQ(k.token, std::vector<std::string>{";"});
  EXPECT_TRUE(k.case_sensitive);
  EXPECT_EQ(k.type, "text");
  EXPECT_FALSE(k.doc_value);
}

}  // namespace
}  // namespace rampart::logstore
