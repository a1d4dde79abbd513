/*
 * Checks the statistics parsers against a sample document and small hand-written ones, and the lag
 * table through the text of the process-wide metrics registry. The table tests share
 * LagTable::Default(), so each one forgets its owners before it ends; an entry left behind would
 * break the checks that a gauge is absent. Owners are addresses of local variables, used purely as
 * keys.
 */
#include "kafka/stats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace rampart::kafka {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shape of a librdkafka 2.0.2 consumer's statistics, shortened: brokers list their
// partitions too, and every topic has the internal partition -1.
constexpr char kStats[] = R"({"name":"rdkafka#consumer-1","type":"consumer","ts":1,
"brokers":{"127.0.0.1:38469/1":{"name":"127.0.0.1:38469/1","nodeid":1,"state":"UP",
  "rtt":{"min":500972,"max":500995,"avg":500983,"cnt":2},
  "toppars":{"logins-0":{"topic":"logins","partition":0},"logins-1":{"topic":"logins","partition":1}}}},
"topics":{"logins":{"topic":"logins","age":3998,"metadata_age":3000,"batchsize":{"min":0,"max":0,"cnt":0},
  "partitions":{
    "0":{"partition":0,"broker":1,"leader":1,"desired":true,"fetch_state":"active","query_offset":-1001,
         "next_offset":40000,"app_offset":40000,"stored_offset":40000,"commited_offset":10,"committed_offset":10,
         "eof_offset":40000,"lo_offset":23070,"hi_offset":40000,"ls_offset":40000,"consumer_lag":39990,
         "consumer_lag_stored":0,"rxmsgs":16930},
    "1":{"partition":1,"broker":1,"leader":1,"desired":true,"fetch_state":"offset-query","query_offset":-2,
         "next_offset":0,"app_offset":-1001,"stored_offset":-1001,"commited_offset":-1001,
         "committed_offset":-1001,"lo_offset":-1001,"hi_offset":-1001,"consumer_lag":-1},
    "-1":{"partition":-1,"broker":-1,"leader":-1,"desired":false,"fetch_state":"none","lo_offset":-1001,
          "hi_offset":-1001,"committed_offset":-1001,"consumer_lag":-1}}},
 "other":{"topic":"other","partitions":{"5":{"partition":5,"lo_offset":0,"hi_offset":7,"committed_offset":7,
          "consumer_lag":0}}}},
"cgrp":{"state":"up","join_state":"steady","assignment_size":2},"rxmsgs":16930})";

// The sample has four partition entries in two topics. The one numbered -1 is left out, and the
// other three come back in document order, "logins" before "other".
TEST(ParsePartitionStatsTest, ReadsEveryRealPartition) {
  Result<std::vector<PartitionStats>> got = ParsePartitionStats(kStats);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  const PartitionStats& p0 = (*got)[0];
  EXPECT_EQ(p0.topic, "logins");
  EXPECT_EQ(p0.partition, 0);
  EXPECT_EQ(p0.lo_offset, 23070);
  EXPECT_EQ(p0.hi_offset, 40000);
  EXPECT_EQ(p0.committed_offset, 10);
  // Agrees with the offsets above: 40000 - 10 = 39990. The parser reads this field as it stands
  // and does not compute it.
  EXPECT_EQ(p0.consumer_lag, 39990);
  EXPECT_EQ((*got)[1].partition, 1);
  // Unknown figures pass through as librdkafka writes them and are not errors.
  EXPECT_EQ((*got)[1].lo_offset, -1001);
  EXPECT_EQ((*got)[1].consumer_lag, -1);
  EXPECT_EQ((*got)[2].topic, "other");
  EXPECT_EQ((*got)[2].partition, 5);
  EXPECT_EQ((*got)[2].hi_offset, 7);
}

TEST(ParsePartitionStatsTest, BrokenDocumentsAreErrors) {
  // In turn: no input at all, a root that is not an object, a string where an integer belongs, and
  // a document cut off before its braces close. The last has already delivered a partition number,
  // yet the result is an error and not a partial list.
  for (const char* text : {"", "[]", R"({"topics":{"t":{"partitions":{"0":{"partition":"zero"}}}}})",
                           R"({"topics":{"t":{"partitions":{"0":{"partition":0,"lo_offset":1)"}) {
    SCOPED_TRACE(text);
    Result<std::vector<PartitionStats>> got = ParsePartitionStats(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().message(), HasSubstr("kafka statistics: "));
  }
  // An empty topic list is a valid document with no partitions, unlike the empty text above.
  Result<std::vector<PartitionStats>> none = ParsePartitionStats(R"({"name":"c","topics":{}})");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(LagTableTest, RendersEveryOwnersPartitionsUntilForgotten) {
  LagTable& table = LagTable::Default();
  const int a = 0, b = 0;
  // Neither call passes a broker count, so this test adds nothing to the brokers gauge.
  table.Set(&a, {{{"lagged", 0}, 12}, {{"lagged", 1}, 0}});
  table.Set(&b, {{{"lagged", 2}, 5}});
  std::string text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("# TYPE rampart_kafka_consumer_lag gauge\n"));
  // The three lines are matched as one block, which shows that both owners' partitions are merged
  // in key order under a single heading.
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagged\",partition=\"0\"} 12\n"
                              "rampart_kafka_consumer_lag{topic=\"lagged\",partition=\"1\"} 0\n"
                              "rampart_kafka_consumer_lag{topic=\"lagged\",partition=\"2\"} 5\n"));
  // Set() replaces the owner's whole map, so leaving partition 0 out is enough to remove its line.
  table.Set(&a, {{{"lagged", 1}, 3}});  // partition 0 given up
  table.Forget(&b);
  text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagged\",partition=\"1\"} 3\n"));
  EXPECT_THAT(text, Not(HasSubstr("partition=\"0\"} 12")));
  EXPECT_THAT(text, Not(HasSubstr("partition=\"2\"}")));
  table.Forget(&a);
  // With no lags left even the HELP and TYPE lines must go, so the bare metric name is searched
  // for.
  EXPECT_THAT(metrics::Metrics::Default().RenderText(), Not(HasSubstr("rampart_kafka_consumer_lag")));
}

// In the second case node 1 is the one id that is up, node 2 is still connecting, the bootstrap
// entry goes to bootstrap_up, and the coordinator entry counts nowhere: 1 and 1. In the third, the
// internal entry is up but has neither a node id nor the "configured" source, so both counts stay
// 0.
TEST(ParseBrokerStatsTest, CountsEachConnectedBrokerOnce) {
  struct Case {
    const char* brokers;
    int up;
    int bootstrap_up;
  };
  const Case cases[] = {
      // Before the cluster's brokers are known: only the bootstrap address.
      {R"({"127.0.0.1:1/bootstrap":{"nodeid":-1,"source":"configured","state":"UP"}})", 0, 1},
      // Known brokers, one of them down; the bootstrap entry and the group coordinator's logical
      // entry (no node id) repeat a broker and are not counted again.
      {R"({"127.0.0.1:1/bootstrap":{"nodeid":-1,"source":"configured","state":"UP"},
           "127.0.0.1:1/1":{"nodeid":1,"source":"learned","state":"UP"},
           "127.0.0.1:2/2":{"nodeid":2,"source":"learned","state":"CONNECT"},
           "GroupCoordinator":{"nodeid":-1,"source":"logical","state":"UP"}})", 1, 1},
      // Every broker down.
      {R"({"127.0.0.1:1/bootstrap":{"nodeid":-1,"source":"configured","state":"TRY_CONNECT"},
           "127.0.0.1:1/1":{"nodeid":1,"source":"learned","state":"DOWN"},
           ":0/internal":{"nodeid":-1,"source":"internal","state":"UP"}})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brokers);
    Result<BrokerStats> got = ParseBrokerStats(std::string(R"({"name":"c","brokers":)") + c.brokers + "}");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->up, c.up);
    EXPECT_EQ(got->bootstrap_up, c.bootstrap_up);
  }
  // The sample's broker has no "source" field; a node id and the state "UP" are enough for it to
  // count.
  Result<BrokerStats> sample = ParseBrokerStats(kStats);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->up, 1);
  // A wrong type inside a broker entry fails the parse, as it does for partitions.
  EXPECT_FALSE(ParseBrokerStats(R"({"brokers":{"b":{"nodeid":"one"}}})").has_value());
}

TEST(LagTableTest, BrokersUpAreRenderedOnceKnown) {
  LagTable& table = LagTable::Default();
  const int a = 0;
  // No count is given, so it defaults to -1 and the owner stays out of the brokers gauge.
  table.Set(&a, {});
  EXPECT_THAT(metrics::Metrics::Default().RenderText(), Not(HasSubstr("rampart_kafka_brokers_up")));
  // Zero is a known count, so the gauge now appears with the value 0. That keeps "all brokers
  // down" apart from "not known yet".
  table.Set(&a, {{{"lagged", 0}, 4}}, 0);
  std::string text = metrics::Metrics::Default().RenderText();
  EXPECT_THAT(text, HasSubstr("# TYPE rampart_kafka_brokers_up gauge\nrampart_kafka_brokers_up 0\n"));
  EXPECT_THAT(text, HasSubstr("rampart_kafka_consumer_lag{topic=\"lagged\",partition=\"0\"} 4\n"));
  // Forget() must drop the broker count along with the lags, or the gauge would outlive its
  // consumer.
  table.Forget(&a);
  EXPECT_THAT(metrics::Metrics::Default().RenderText(), Not(HasSubstr("rampart_kafka_brokers_up")));
}

}  // namespace
}  // namespace rampart::kafka
