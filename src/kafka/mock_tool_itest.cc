// tools/kafka-mock as the local stack and process tests run it: a child process that
// prints its bootstrap list, serves the topics it was asked for, and exits 0 on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "kafka/consumer.h"
#include "kafka/mock_cluster.h"
#include "testing/child_process.h"
#include "testing/shell.h"

namespace rampart::kafka {
namespace {

using namespace std::chrono_literals;

class MockTool {
 public:
  explicit MockTool(std::vector<std::string> args) {
    args.insert(args.begin(), ::rampart::testing::BinaryPath("tools/kafka-mock/kafka-mock"));
    if (child_.Start(std::move(args))) line_ = child_.ReadFirstLine();
  }
  ~MockTool() { child_.Stop(SIGKILL); }
  const std::string& line() const { return line_; }
  // Sends SIGTERM and returns the exit status (-1 if it did not exit normally).
  int Terminate() { return child_.Stop(SIGTERM, std::chrono::seconds(60)); }

 private:
  ::rampart::testing::ChildProcess child_;
  std::string line_;
};

TEST(KafkaMockToolTest, ServesItsTopicsUntilSigterm) {
  MockTool tool({"--brokers", "2", "--topic", "logins:3"});
  ASSERT_FALSE(tool.line().empty());
  EXPECT_EQ(tool.line().rfind("127.0.0.1:", 0), 0u) << tool.line();
  EXPECT_NE(tool.line().find(','), std::string::npos) << "two brokers: " << tool.line();

  auto producer = TestProducer::Create(tool.line());
  ASSERT_TRUE(producer.has_value());
  for (int p = 0; p < 3; ++p) ASSERT_TRUE((*producer)->Produce("logins", "x", p).ok());
  EXPECT_TRUE((*producer)->Flush(30s).ok());
  producer->reset();

  ConsumerOptions options;
  options.connect_timeout = 10s;
  auto consumer = NewConsumer({.brokers = {tool.line()}, .group_id = "g", .topic = {"logins"}}, options);
  ASSERT_TRUE(consumer.has_value()) << consumer.error().message();
  consumer->reset();
  EXPECT_EQ(tool.Terminate(), 0);
}

TEST(KafkaMockToolTest, BadFlagsExitWithStatus2) {
  MockTool tool({"--brokers", "zero"});
  EXPECT_EQ(tool.line(), "");
  EXPECT_EQ(tool.Terminate(), 2);
}

}  // namespace
}  // namespace rampart::kafka
