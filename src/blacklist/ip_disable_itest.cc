// IPDisable's blacklisting against a real redis-server.
#include "blacklist/ip_disable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/device_rows.h"
#include "testing/redis_server.h"

namespace rampart::blacklist {
namespace {

using testing::DeviceCodes;
using testing::DeviceRows;
using testing::RedisServer;

// Watches the server with MONITOR and records the number of fields of every HMSET.
class HMSetMonitor {
 public:
  // redisCommand waits for MONITOR's own reply, so commands sent after the constructor returns are
  // in the stream. The 0.3 s timeout is set only then and bounds each read in Drain.
  explicit HMSetMonitor(const RedisServer& server) : c_(server.Connect()) {
    auto* r = static_cast<redisReply*>(redisCommand(c_, "MONITOR"));
    freeReplyObject(r);
    timeval tv{0, 300000};
    redisSetTimeout(c_, tv);
  }
  ~HMSetMonitor() { redisFree(c_); }

  // Field counts of the HMSETs seen until the stream goes quiet.
  std::vector<int> Drain() {
    std::vector<int> sizes;
    for (;;) {
      void* raw = nullptr;
      // Silence for 0.3 s ends the loop as a read error. hiredis does not allow a context to be
      // used after an error, so one monitor can be drained once.
      if (redisGetReply(c_, &raw) != REDIS_OK) break;
      auto* r = static_cast<redisReply*>(raw);
      std::string line(r->str, r->len);
      freeReplyObject(r);
      if (line.find("\"HMSET\"") == std::string::npos) continue;
      int quoted = 0;
      // MONITOR prints each argument in double quotes. "HMSET" "userweight" "dev0" "-1" has 8
      // quotes, so 4 strings, less 2 is 2, which is one field. A quote inside a code would upset
      // the count.
      for (char ch : line) quoted += ch == '"';
      sizes.push_back((quoted / 2 - 2) / 2);  // minus HMSET and the key, then pairs
    }
    return sizes;
  }

 private:
  redisContext* c_;
};

// Gives each test its own server and a client on it. The members' order matters: server_ comes
// first because the constructor asks it for the port, and writer_ comes after client_ because it
// holds a reference to the client and must be destroyed before it.
class IPDisableTest : public ::testing::Test {
 protected:
  IPDisableTest() {
    redis::Options o;
    o.port = server_.port();
    o.pool_size = 2;
    o.io_timeout = std::chrono::milliseconds(1000);
    client_ = std::make_unique<redis::Client>(o);
  }

  // A query that answers with `codes` whatever it is asked and notes the query text and time range
  // of the latest call. It holds its own copy of the codes but points at the fixture, so it must
  // not outlive the test.
  DeviceQuery Serving(std::vector<std::string> codes) {
    return [this, codes](const std::string& q, int64_t from, int64_t to) -> Result<logstore::Rows> {
      std::lock_guard lock(seen_mu_);  // concurrent calls share the fixture
      last_query_ = q;
      from_ = from;
      to_ = to;
      return DeviceRows(codes);
    };
  }

  // Reads over a connection of its own, so the check does not depend on the client under test.
  // HLEN of a missing key is 0.
  long long HLen() {
    redisContext* c = server_.Connect();
    auto* r = static_cast<redisReply*>(redisCommand(c, "HLEN userweight"));
    long long n = r->integer;
    freeReplyObject(r);
    redisFree(c);
    return n;
  }

  std::string HGet(const std::string& field) {
    redisContext* c = server_.Connect();
    // %b takes a pointer and a size_t length, so a field with blanks or a tab stays one argument.
    auto* r = static_cast<redisReply*>(redisCommand(c, "HGET userweight %b", field.data(), field.size()));
    // A missing field reads as "<nil>", which keeps it apart from a field holding an empty value.
    std::string v = r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "<nil>";
    freeReplyObject(r);
    redisFree(c);
    return v;
  }

  RedisServer server_;
  std::unique_ptr<redis::Client> client_;
  HMSetWriter& writer() {
    // Made on first use without a lock, so the first call must come before any threads start.
    if (!writer_) writer_ = std::make_unique<HMSetWriter>(*client_);
    return *writer_;
  }
  std::unique_ptr<HMSetWriter> writer_;
  std::mutex seen_mu_;
  std::string last_query_;
  int64_t from_ = 0, to_ = 0;
};

// Checks the size of every HMSET as the server saw it. The cases share one server without clearing
// it; their codes overlap, so the hash ends with the 20000 of the largest case and not the sum of
// all.
TEST_F(IPDisableTest, BatchesOfAtMostOneHundred) {
  struct {
    int codes;
    std::vector<int> hmsets;
  } cases[] = {{0, {}}, {100, {100}}, {250, {100, 100, 50}}, {1, {1}},
               // Several times what the client encodes before it sends.
               {20000, std::vector<int>(200, 100)}};
  for (const auto& c : cases) {
    // Opened before the call and anew for each case, so it sees the HMSETs of that case alone.
    HMSetMonitor monitor(server_);
    IPDisableOutcome out;
    Status s = DisableDevices("10.0.0.1", 1'000'000, Serving(DeviceCodes(c.codes)), writer(), out);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.msg, "successfully added " + std::to_string(c.codes) + " user to blacklist");
    EXPECT_EQ(monitor.Drain(), c.hmsets) << c.codes << " codes";
    EXPECT_EQ(out.written, static_cast<size_t>(c.codes));
  }
  EXPECT_EQ(HLen(), 20000);
  EXPECT_EQ(HGet("dev7"), "-1");
  EXPECT_EQ(HGet("dev19999"), "-1");
  // The range of the last call: 998200 to 1000000, the 30 minutes before `now`.
  EXPECT_EQ(from_, 1'000'000 - 1800);
  EXPECT_EQ(to_, 1'000'000);
}

TEST_F(IPDisableTest, EmptyCodesSkippedBlanksTrimmedTabsKept) {
  IPDisableOutcome out;
  ASSERT_TRUE(DisableDevices("h", 100, Serving({"", " abc ", "tab\t", "  "}), writer(), out).ok());
  // "  " trims to an empty field name: it is still written, as the row had a code.
  EXPECT_EQ(out.msg, "successfully added 3 user to blacklist");
  EXPECT_EQ(HGet("abc"), "-1");
  EXPECT_EQ(HGet("tab\t"), "-1");
  // The untrimmed spelling must not exist beside the trimmed one.
  EXPECT_EQ(HGet(" abc "), "<nil>");
}

TEST_F(IPDisableTest, RowWithoutDeviceCodeIsSkipped) {
  logstore::Rows rows;
  rows.AddField("other", "x");
  rows.EndRow();
  rows.AddField("devicecode", "d1");
  rows.EndRow();
  IPDisableOutcome out;
  // Returns a copy of `rows` at each call; `rows` itself is captured by reference and outlives the
  // call.
  DeviceQuery q = [&](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> { return rows; };
  ASSERT_TRUE(DisableDevices("h", 100, q, writer(), out).ok());
  EXPECT_EQ(out.msg, "successfully added 1 user to blacklist");
}

TEST_F(IPDisableTest, QueryFailureWritesNothing) {
  // Already listening before the call, so an HMSET sent in spite of the error would show up in
  // Drain.
  HMSetMonitor monitor(server_);
  IPDisableOutcome out;
  DeviceQuery failing = [](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
    return Status::Unavailable("query broke");
  };
  Status s = DisableDevices("h", 100, failing, writer(), out);
  EXPECT_EQ(s.message(), "query broke");
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(out.msg, "query broke");
  EXPECT_TRUE(monitor.Drain().empty());
}

// Stops the server under a client that has already used it, then brings it back. The same client
// must report the outage as an error and later work again without being rebuilt.
TEST_F(IPDisableTest, RedisGoneGivesFirstErrorAndRecoversWhenBack) {
  ASSERT_TRUE(client_->Ping().ok());  // a pooled connection exists
  server_.Stop();
  IPDisableOutcome out;
  Status s = DisableDevices("h", 100, Serving(DeviceCodes(150)), writer(), out);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(s.message().empty());
  // -1 is kept for a failed query; a failed write shows only in the returned Status and in
  // `written`.
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.msg, "successfully added 150 user to blacklist");
  EXPECT_EQ(out.written, 0u);

  server_.Start();
  IPDisableOutcome again;
  EXPECT_TRUE(DisableDevices("h", 100, Serving(DeviceCodes(150)), writer(), again).ok());
  // Both batches, 100 and 50, arrived after the restart.
  EXPECT_EQ(HLen(), 150);
}

// An error reply to the HMSETs (the key holds a string) is the call's error, and counts
// nothing as written.
TEST_F(IPDisableTest, ARefusedHMSetGivesTheServersError) {
  redisContext* c = server_.Connect();
  freeReplyObject(redisCommand(c, "SET userweight not-a-hash"));
  redisFree(c);
  IPDisableOutcome out;
  Status s = DisableDevices("h", 100, Serving(DeviceCodes(150)), writer(), out);
  // rfind from position 0 tests for a prefix: the server's own error text must reach the caller
  // unchanged at its start.
  EXPECT_EQ(s.message().rfind("WRONGTYPE ", 0), 0u) << s.message();
  EXPECT_EQ(out.written, 0u);
}

// Eight threads share a pool of two connections, so calls have to take turns on them. No call may
// fail or lose a batch.
TEST_F(IPDisableTest, ConcurrentCallsShareThePool) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  HMSetWriter& shared = writer();  // one writer for every thread, made before they start
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> codes;
      // The thread number in each code keeps the sets apart, so the hash reaches 2400 only if
      // every thread's 300 codes were written.
      for (int i = 0; i < 300; ++i) codes.push_back("t" + std::to_string(t) + "-" + std::to_string(i));
      IPDisableOutcome out;
      if (!DisableDevices("h", 100, Serving(codes), shared, out).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(HLen(), 8 * 300);
}

// Each value meets two escaping rules in one query. A single quote is doubled only in the SQL
// part, while double quotes and backslashes are escaped only in the search part. A pipe or a
// newline turns the search part into "*".
TEST(BuildDeviceQueryTest, ValuesStayLiterals) {
  struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.1.2.3", R"(hallip:"10.1.2.3" | select distinct devicecode where hallip = '10.1.2.3' order by devicecode)"},
      {"a'b", R"(hallip:"a'b" | select distinct devicecode where hallip = 'a''b' order by devicecode)"},
      {R"(x" or "y)", R"(hallip:"x\" or \"y" | select distinct devicecode where hallip = 'x" or "y' order by devicecode)"},
      {R"(a\)", R"(hallip:"a\\" | select distinct devicecode where hallip = 'a\' order by devicecode)"},
      {"1.2.3.4' or 1=1 --", R"(hallip:"1.2.3.4' or 1=1 --" | select distinct devicecode where hallip = '1.2.3.4'' or 1=1 --' order by devicecode)"},
      {"a | select 1", R"(* | select distinct devicecode where hallip = 'a | select 1' order by devicecode)"},
      {"a\nb", "* | select distinct devicecode where hallip = 'a\nb' order by devicecode"},
      {"大厅", R"(hallip:"大厅" | select distinct devicecode where hallip = '大厅' order by devicecode)"},
      {"", R"(hallip:"" | select distinct devicecode where hallip = '' order by devicecode)"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildDeviceQuery(c.ip), c.want) << c.ip;
}

}  // namespace
}  // namespace rampart::blacklist
