// Reading the naming server's answers and writing the JSON our requests carry.
#include "nacos/naming_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rampart::nacos {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(NamingJsonTest, ReadsBothListShapes) {
  // 1.x: "valid" beside "healthy", plain service name for non-Java agents.
  const std::string v1 =
      R"({"hosts":[{"ip":"10.0.0.7","port":8000,"valid":false,"healthy":true,"marked":false,)"
      R"("instanceId":"10.0.0.7#8000#DEFAULT#DEFAULT_GROUP@@S","metadata":{"a.b":"x y"},)"
      R"("enabled":true,"weight":1,"clusterName":"DEFAULT","serviceName":"S","ephemeral":true}],)"
      R"("dom":"S","name":"DEFAULT_GROUP@@S","cacheMillis":10000})";
  // 2.x: no "valid", grouped names, extra fields.
  const std::string v2 =
      R"({"name":"DEFAULT_GROUP@@S","groupName":"DEFAULT_GROUP","clusters":"","hosts":[)"
      R"({"instanceId":"i","ip":"10.0.0.8","port":8001,"weight":2.5,"healthy":false,)"
      R"("enabled":false,"ephemeral":false,"clusterName":"c1","serviceName":"DEFAULT_GROUP@@S",)"
      R"("metadata":{},"instanceHeartBeatInterval":5000}],"valid":true})";
  auto a = ParseInstanceList(v1);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].ip, "10.0.0.7");
  EXPECT_EQ((*a)[0].port, 8000u);
  EXPECT_FALSE((*a)[0].valid);
  EXPECT_TRUE((*a)[0].healthy);
  EXPECT_EQ((*a)[0].service_name, "S");
  EXPECT_EQ((*a)[0].metadata, (std::map<std::string, std::string>{{"a.b", "x y"}}));

  auto b = ParseInstanceList(v2);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_EQ(b->size(), 1u);
  EXPECT_FALSE((*b)[0].valid);  // Follows "healthy" when absent.
  EXPECT_FALSE((*b)[0].enabled);
  EXPECT_EQ((*b)[0].weight, 2.5);
  EXPECT_EQ((*b)[0].service_name, "S");
  EXPECT_EQ((*b)[0].cluster_name, "c1");

  auto empty = ParseInstanceList(R"({"name":"DEFAULT_GROUP@@none","hosts":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(NamingJsonTest, RefusesMalformedAndDeeplyNestedAnswers) {
  std::string deep = R"({"hosts":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string brackets_in_text = R"({"hosts":[],"x":")" + std::string(1000, '[') + R"("})";
  for (const std::string& body : {std::string("not json"), std::string(R"({"hosts":[{"ip":1}]})"),
                                  deep}) {
    auto list = ParseInstanceList(body);
    ASSERT_FALSE(list.has_value()) << body.substr(0, 40);
    EXPECT_THAT(list.error().message(), StartsWith("invalid instance list from nacos: "));
  }
  EXPECT_TRUE(ParseInstanceList(brackets_in_text).has_value());  // Brackets in strings don't count.
  EXPECT_FALSE(ParseBeatAnswer(deep).has_value());
  EXPECT_FALSE(ParseServerStatus(deep).has_value());
}

TEST(NamingJsonTest, ReadsBeatAndStatusAnswers) {
  auto beat = ParseBeatAnswer(R"({"clientBeatInterval":1000,"code":20404,"lightBeatEnabled":true})");
  ASSERT_TRUE(beat.has_value());
  EXPECT_EQ(beat->client_beat_interval_ms, 1000);
  EXPECT_EQ(beat->code, kBeatCodeUnknownInstance);
  EXPECT_EQ(ParseServerStatus(R"({"status":"UP"})").value(), "UP");
}

TEST(NamingJsonTest, WritesEscapedMetadataAndTheBeatDescription) {
  EXPECT_EQ(MetadataJson({}), "{}");
  EXPECT_EQ(MetadataJson({{"k&=", "v\"\\\n\x01"}, {"zone", "a b"}}),
            R"({"k&=":"v\"\\\n\u0001","zone":"a b"})");
  EXPECT_EQ(BeatJson("DEFAULT_GROUP@@S", "10.0.0.5", 9000, "DEFAULT", 10, {}),
            R"({"serviceName":"DEFAULT_GROUP@@S","ip":"10.0.0.5","port":9000,)"
            R"("cluster":"DEFAULT","weight":10,"metadata":{},"scheduled":true})");
  EXPECT_EQ(FormatNumber(2.5), "2.5");
  EXPECT_EQ(StripGroup("G@@S"), "S");
  EXPECT_EQ(StripGroup("S"), "S");
}

}  // namespace
}  // namespace rampart::nacos
