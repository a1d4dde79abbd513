// The dead-letter writer against the Kafka mock cluster: a refused message is written to the
// dead-letter topic as it was consumed, with headers naming why, and its offset is let
// through to the commit only after the brokers acknowledged the dead letter.
#include "login/dead_letters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kafka/mock_cluster.h"
#include "kafka/offset_tracker.h"
#include "kafka/topic_io.h"
#include "metrics/metrics.h"
#include "testing/log_capture.h"
#include "testing/wait_for.h"

namespace rampart::login {
namespace {

using namespace std::chrono_literals;

// The counter is shared by the whole process, so the test compares it with an earlier reading
// instead of a fixed number.
uint64_t FailedWrites() {
  return metrics::Metrics::Default()
      .GetCounter("rampart_login_dead_letter_errors_total",
                  "Failed attempts to write dead letters (tried again; the offsets wait).")
      .Value();
}

TEST(DeadLetterWriterTest, OffsetPassesOnlyOnceTheDeadLetterIsAcknowledged) {
  rampart::testing::LogCapture log;
  auto cluster = kafka::MockCluster::Create(1);
  ASSERT_TRUE(cluster.has_value()) << cluster.error().message();
  kafka::MockCluster& mock = **cluster;
  ASSERT_TRUE(mock.CreateTopic("logins", 1).ok());
  ASSERT_TRUE(mock.CreateTopic("dead", 1).ok());
  auto producer = kafka::TestProducer::Create(mock.bootstraps());
  ASSERT_TRUE(producer.has_value());
  const std::vector<std::string> values = {R"({"userid":1})", R"({"userid":2,"devicecode":"bad"})",
                                           R"({"userid":3})"};
  for (const std::string& v : values) ASSERT_TRUE((*producer)->Produce("logins", v, 0).ok());
  ASSERT_TRUE((*producer)->Flush(30s).ok());

  // Messages 0 and 2 recorded, 1 refused: the commit may pass 0 only.
  kafka::OffsetTracker tracker;
  kafka::PartitionOffsets& partition = tracker.Partition("logins", 0);
  const int64_t all[] = {0, 1, 2};
  partition.Begin(all, kafka::PartitionOffsets::Clock::now());
  partition.Finish(0, true);
  partition.Finish(2, true);
  // Offset 1 is still open, so the commit position stays at 1 although 2 is already finished.
  ASSERT_EQ(partition.committable(), 1);

  // The short timeout lets an attempt against stopped brokers fail quickly, so the test soon sees
  // the retry path.
  const kafka::ClientOptions options{.brokers = {mock.bootstraps()}, .timeout = 2s};
  auto writer = DeadLetterWriter::Create("dead", options);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const uint64_t failed_before = FailedWrites();
  // The brokers go down before Add, so the first attempt can't succeed before the test has looked
  // at the held offset.
  ASSERT_TRUE(mock.SetBrokersUp(false).ok());
  const int64_t refused[] = {1};
  (*writer)->Add(&partition, refused,
                 {"http_400", 400, "PostBodyInvalid", "log 0: invalid value of key devicecode"});
  // Stops before the error text, which depends on how the client reports the outage.
  const std::string failed_line = "failed to write 1 login messages of logins/0 to the dead-letter topic dead: ";
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return log.Text().find(failed_line) != std::string::npos; }, 60s))
      << log.Text();
  EXPECT_GT(FailedWrites(), failed_before);
  EXPECT_EQ(partition.committable(), 1);  // held while the dead letter is not written

  ASSERT_TRUE(mock.SetBrokersUp(true).ok());
  // With offset 1 finished, 0 to 2 are all done and the position jumps from 1 to 3. The writer
  // finishes offsets after its write, so the letter is in the topic by then.
  ASSERT_TRUE(rampart::testing::WaitFor([&] { return partition.committable() == 3; }, 60s));
  (*writer)->Stop(10s);

  auto reader = kafka::TopicReader::Create({.brokers = {mock.bootstraps()}, .timeout = 10s});
  ASSERT_TRUE(reader.has_value());
  auto letters = (*reader)->ReadToEnd("dead", 0, 0);
  ASSERT_TRUE(letters.has_value()) << letters.error().message();
  ASSERT_EQ(letters->size(), 1u);
  const kafka::StoredMessage& letter = (*letters)[0];
  EXPECT_EQ(letter.value, values[1]);
  // The test producer passed no headers, so these five are the ones MakeDeadLetter adds.
  ASSERT_EQ(letter.headers.size(), 5u);
  EXPECT_EQ(letter.HeaderValue("rampart.cause"), "http_400");
  EXPECT_EQ(letter.HeaderValue("rampart.error_code"), "PostBodyInvalid");
  EXPECT_EQ(letter.HeaderValue("rampart.error_message"), "log 0: invalid value of key devicecode");
  EXPECT_EQ(letter.HeaderValue("rampart.origin"), "logins/0@1");
  const std::string time = letter.HeaderValue("rampart.time");  // e.g. 2027-01-04T08:10:00.123Z
  // Ten characters of date, the T at index 10, eight of time, four for the point and milliseconds,
  // and the Z make 24.
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.back(), 'Z');
}

// Origins name where a dead letter came from; a replay sends it back there.
TEST(DeadLetterOriginTest, RoundTripsAndRefusesOtherTexts) {
  std::string topic;
  int32_t partition = 0;
  int64_t offset = 0;
  // The slash inside the topic shows that the split happens at the last one, and the offset is too
  // large for 32 bits.
  ASSERT_TRUE(ParseOrigin(OriginText("player/login", 3, 1234567890123), topic, partition, offset));
  EXPECT_EQ(topic, "player/login");
  EXPECT_EQ(partition, 3);
  EXPECT_EQ(offset, 1234567890123);
  // In order: two texts without "@", one without a slash, an empty topic, a partition that is no
  // number, an empty offset, then stray characters after the offset and after the partition.
  for (const char* bad : {"", "t/1", "t@1", "/1@2", "t/x@2", "t/1@", "t/1@2x", "t/1 @2"}) {
    EXPECT_FALSE(ParseOrigin(bad, topic, partition, offset)) << bad;
  }
}

}  // namespace
}  // namespace rampart::login
