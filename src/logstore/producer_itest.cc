// The batching producer against the log-service emulator: batch triggers, LZ4 bodies, retries
// and back-off, the statuses never retried, the memory budget and a safe close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>

#include "logstore/logstore.h"
#include "logstore/testing/requests.h"
#include "logstore/testing/sls_emulator.h"
#include "testing/capturing_logger.h"

namespace rampart::logstore {
namespace {

using namespace std::chrono_literals;
using testing::ParseRequests;
using testing::WaitFor;

constexpr char kStore[] = "login_for_defense";

// Gives each test its own emulator with the logstore already created, and a logger that captures
// the library's lines. The producer is not built here: each test calls Open itself, after it has
// set the options and faults it needs.
class ProducerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(emu_.Start()) << emu_.start_error();
    emu_.CreateLogStore(kStore);
    SetLogger(logger_);
  }
  // SetLogger takes effect beyond this fixture, so the default is put back; otherwise lines from
  // later tests would still go to this test's capture.
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  // Quick defaults for tests: one lane, short linger and back-off.
  static ProjectOptions Options() {
    ProjectOptions o;
    // With one lane, records of one key share a batch whichever thread sends them, so tests can
    // expect exact batch counts. With more lanes, two threads could each open a batch for the same
    // key.
    o.producer.batch_lanes = 1;
    o.producer.max_io_workers = 4;
    o.producer.linger = 100ms;
    o.producer.base_retry_backoff = 20ms;
    o.producer.max_retry_backoff = 200ms;
    o.producer.close_timeout = 30s;
    return o;
  }

  std::unique_ptr<Project> Open(ProjectOptions o = Options()) {
    auto p = NewProject(emu_.Config(), std::move(o));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(p.has_value());
    return std::move(p).value();
  }

  static std::map<std::string, std::string> Login(int i) {
    return {{"hallip", "10.1.2.3"}, {"devicecode", "dev-" + std::to_string(i)}};
  }

  // Holds one entry per request, the refused ones included, so its size counts attempts and not
  // stored batches: three 503 answers and one 200 make four.
  std::vector<testing::LoggedRequest> Puts() { return ParseRequests(emu_.Requests(), "PutLogs"); }

  testing::SlsEmulator emu_;
  std::shared_ptr<rampart::testing::CapturingLogger> logger_ =
      std::make_shared<rampart::testing::CapturingLogger>();
};

TEST_F(ProducerTest, RecordsArriveLz4CompressedWithTheirTimeTopicAndSource) {
  auto o = Options();
  o.producer.linger = 60s;  // both records in one batch, sent by the close
  auto project = Open(o);
  // This record names its time and the next one does not, so the two rows show both cases: the
  // given time comes back unchanged, the other must be near the current time.
  ASSERT_TRUE(project->Insert(kStore, "rampart", Login(1), {1735689600}).ok());
  ASSERT_TRUE(project->Insert(kStore, "rampart", Login(2)).ok());
  // The close returns once the batch is accepted or given up, so the emulator can be read right
  // after it without polling.
  project->CloseProducer();
  ASSERT_EQ(emu_.Count(kStore), 2);
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].compress, "lz4");
  EXPECT_EQ(puts[0].records, 2);

  auto now = static_cast<int64_t>(std::time(nullptr));
  // Ordering by devicecode puts dev-1 in row 0 and dev-2 in row 1. The range starts at 0 because
  // the first record carries a fixed time, which a window around the present would miss.
  auto rows = project->GetAllLogs(kStore, "rampart",
                                  "* | select devicecode, hallip, __topic__ as t, __source__ as s, "
                                  "__time__ as ts order by devicecode",
                                  0, now + 100, false);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get("devicecode"), "dev-1");
  EXPECT_EQ((*rows)[0].Get("ts"), "1735689600");
  EXPECT_EQ((*rows)[0].Get("t"), "rampart");
  EXPECT_EQ((*rows)[0].Get("s"), "10.0.0.8");
  auto ts = std::stoll(std::string(*(*rows)[1].Get("ts")));
  EXPECT_NEAR(static_cast<double>(ts), static_cast<double>(now), 60.0);
}

TEST_F(ProducerTest, BatchGoesAtTheRecordCount) {
  auto o = Options();
  o.producer.linger = 60s;
  auto project = Open(o);
  // The record count must be the limit that is met first: 512 KiB over 4096 records leaves 128
  // bytes each, and a login record encodes to less. A larger record here would make the batch
  // leave by size, with fewer records.
  for (int i = 0; i < 4096 + 10; ++i) ASSERT_TRUE(project->Insert(kStore, "t", Login(i)).ok());
  // Polled before the close, while the 60 s linger keeps the timer out, so only the record count
  // can have sent this batch. The last 10 records sit in a new open batch meanwhile.
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 4096; }));
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].records, 4096);
  project->CloseProducer();  // sends the 10 left over
  EXPECT_EQ(emu_.Count(kStore), 4096 + 10);
}

TEST_F(ProducerTest, BatchGoesAtTheSize) {
  auto o = Options();
  o.producer.linger = 60s;
  auto project = Open(o);
  // 51 values make 522,240 bytes, 2,048 short of the 524,288 limit, which leaves about 40 bytes a
  // record for framing before the batch would go too early. The 52nd value alone takes the sum to
  // 532,480.
  std::string big(10 * 1024, 'x');
  // 10 KiB records: the 52nd brings the batch past 512 KiB.
  for (int i = 0; i < 52; ++i) ASSERT_TRUE(project->Insert(kStore, "t", {{"v", big}}).ok());
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 52; }));
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 1u);
  // At least, not equal: the limit is checked after a record is written, so the last record may
  // carry the batch past it.
  EXPECT_GE(puts[0].raw_size, 512 * 1024);
  EXPECT_LT(puts[0].wire_size, puts[0].raw_size / 10);  // repetitive values compress well
}

// The batch buffer is claimed ahead of its records in chunks: records of many sizes, across
// chunk edges, one larger than the whole buffer, and a batch sent before it is full, must all
// come out intact.
TEST_F(ProducerTest, RecordsOfEverySizeArriveIntact) {
  auto o = Options();
  o.producer.linger = 60s;
  o.producer.max_batch_size = 256 * 1024;  // a 320 KiB buffer
  auto project = Open(o);
  // 60 records of 1 to 5 000 bytes (about 130 KiB), then one of 400 KiB, which takes the
  // batch past its size; then 10 more, sent by the close.
  std::vector<std::string> values;
  for (int i = 0; i < 71; ++i) {
    // Steps of 97 scatter the sizes instead of raising them evenly: record 51 gets 4,948 bytes and
    // record 52 wraps round to 45. Record 60 is the one larger than the buffer.
    const std::size_t size = i == 60 ? 400 * 1024 : static_cast<std::size_t>(i * 97 % 5000 + 1);
    // The letter changes from one record to the next and the index is appended, so bytes that
    // landed in a neighbour's place would show up in the comparison below.
    values.push_back(std::string(size, static_cast<char>('a' + i % 26)) + std::to_string(i));
    ASSERT_TRUE(project->Insert(kStore, "t", {{"id", std::to_string(i)}, {"v", values.back()}}).ok());
  }
  project->CloseProducer();
  auto puts = Puts();
  ASSERT_EQ(puts.size(), 2u);  // in either order: two senders may send them at once
  EXPECT_EQ(std::min(puts[0].records, puts[1].records), 10);
  // Records 0 to 59 and the large one, 60, make 61; the large one closes the batch because the
  // size is checked after it is written. Records 61 to 70 are the other 10.
  EXPECT_EQ(std::max(puts[0].records, puts[1].records), 61);
  auto rows = project->GetAllLogs(kStore, "t", "* | select id, v", 0,
                                  static_cast<int64_t>(std::time(nullptr)) + 100, false);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), values.size());
  // Rows are matched by id because the query asks for no order. The flags catch a record stored
  // twice, which together with the equal row count shows that none is missing.
  std::vector<bool> seen(values.size());
  for (const auto& row : *rows) {
    // A row without an id becomes -1 and fails the range check below, rather than being used as an
    // index.
    const int id = std::stoi(std::string(row.Get("id").value_or("-1")));
    ASSERT_TRUE(id >= 0 && id < static_cast<int>(values.size())) << id;
    EXPECT_FALSE(seen[static_cast<std::size_t>(id)]) << "record " << id << " twice";
    seen[static_cast<std::size_t>(id)] = true;
    EXPECT_EQ(row.Get("v").value_or(""), values[static_cast<std::size_t>(id)]) << "record " << id;
  }
}

TEST_F(ProducerTest, BatchGoesAfterTheLingerTimeAndKeysSeparateBatches) {
  auto o = Options();
  o.producer.linger = 1500ms;
  auto project = Open(o);
  // Taken before the first insert, so it is no later than the creation of either batch and the
  // lower bound on the elapsed time holds. No upper bound is checked, since that would depend on
  // the load of the machine.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(project->Insert(kStore, "a", Login(1)).ok());
  ASSERT_TRUE(project->Insert(kStore, "b", Login(2)).ok());
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(Puts().size(), 2u);  // one batch per topic
}

TEST_F(ProducerTest, FailedBatchIsRetriedWithGrowingBackoff) {
  emu_.AddFault(R"({"op":"PutLogs","status":503,"error_code":"ServerBusy","count":3})");
  auto project = Open();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(project->Insert(kStore, "t", Login(1)).ok());
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 1; }));
  // Back-off 20 + 40 + 80 ms after the linger of 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
  auto puts = Puts();
  // Three refused attempts and the accepted one. The same batch is sent each time, so a single
  // record is stored.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[0].status, 503);
  EXPECT_EQ(puts[3].status, 200);
  EXPECT_EQ(project->producer().Stats().records_sent, 1u);
}

// Counts the deliveries of the records of a test by outcome.
struct Outcomes {
  // Deliveries run on producer threads while the test thread may be counting, so both take this
  // lock.
  std::mutex mu;
  std::map<DeliveryOutcome, std::vector<int64_t>> tags;
  static void Done(void* self, std::span<const int64_t> tags, DeliveryOutcome outcome) {
    auto* o = static_cast<Outcomes*>(self);
    std::lock_guard lock(o->mu);
    // Appended in the order of the calls, which lets a test compare the list with the order in
    // which the records were sent.
    o->tags[outcome].insert(o->tags[outcome].end(), tags.begin(), tags.end());
  }
  // `rejected` stays null, so records refused for good also arrive in Done, as kRejected. The
  // Delivery holds a bare pointer to this object, which must therefore outlive the last call.
  Delivery For(int64_t tag) { return Delivery{&Done, this, tag}; }
  std::size_t Count(DeliveryOutcome outcome) {
    std::lock_guard lock(mu);
    // Indexing the map creates an empty list for an outcome that never came, so the answer is then
    // 0.
    return tags[outcome].size();
  }
};

// Calls the producer directly in order to attach a Delivery. `contents` may end with this
// function, since Send has copied the pairs by the time it returns.
Status SendLogin(Project& p, int i, Delivery d) {
  RecordContents contents(std::vector<Content>{{"devicecode", "dev-" + std::to_string(i)}});
  return p.producer().Send(kStore, "t", p.Source(), 1600000000, contents, d);
}

TEST_F(ProducerTest, AnswersNoRetryFixesGiveUpTheRestIsRetriedUntilAccepted) {
  struct Case {
    const char* fault;
    // Where the batch is retried until accepted, this is the fault's count plus one: 3 refusals
    // and the accepted try make 4, and 2 make 3.
    std::size_t attempts;
    const char* given_up_cause;  // "" when the batch is retried until accepted
    const char* first_line;      // the first line logged
  };
  for (Case c : {
           Case{R"({"op":"PutLogs","status":400,"error_code":"PostBodyInvalid","message":"bad","count":50})", 1, "http_400",
                "[ERROR] the log service rejects a batch for good: the log service calls the request malformed "
                "(HTTP 400 PostBodyInvalid: bad); its 3 records are given up"},
           Case{R"({"op":"PutLogs","status":404,"error_code":"LogStoreNotExist","message":"no","count":3})", 4, "",
                "[ERROR] sending to the log service fails: the logstore does not exist in the log service: create "
                "it with \"rampartctl provision <config file>\" (HTTP 404 LogStoreNotExist: no); the records wait "
                "and are retried"},
           Case{R"({"op":"PutLogs","status":404,"error_code":"ProjectNotExist","message":"no","count":2})", 3, "",
                "[ERROR] sending to the log service fails: the project does not exist in the log service: create "
                "it, or correct sls.name and sls.endpoint (HTTP 404 ProjectNotExist: no); the records wait and "
                "are retried"},
           Case{R"({"op":"PutLogs","status":413,"error_code":"PostBodyTooLarge","message":"big","count":50})", 1, "http_413",
                "[ERROR] the log service rejects a batch for good: the batch is larger than the log service takes "
                "(HTTP 413 PostBodyTooLarge: big); its 3 records are given up"},
           Case{R"({"op":"PutLogs","status":401,"error_code":"SignatureNotMatch","message":"sig","count":3})", 4, "",
                "[ERROR] sending to the log service fails: the log service refuses the access key "
                "(HTTP 401 SignatureNotMatch: sig); the records wait and are retried"},
           Case{R"({"op":"PutLogs","status":400,"error_code":"RequestTimeExpired","message":"late","count":2})", 3,
                "",
                "[ERROR] sending to the log service fails: the log service refuses the request time: check this "
                "host's clock (HTTP 400 RequestTimeExpired: late); the records wait and are retried"},
           Case{R"({"op":"PutLogs","status":429,"error_code":"WriteQuotaExceed","message":"slow","count":2})", 3, "",
                "[ERROR] sending to the log service fails: the log service asks us to send less "
                "(HTTP 429 WriteQuotaExceed: slow); the records wait and are retried"},
       }) {
    SCOPED_TRACE(c.fault);
    const bool given_up = *c.given_up_cause != '\0';
    emu_.Reset();
    emu_.AddFault(c.fault);
    // The checks below read lines by position, so those of the case before must be gone.
    logger_->Clear();
    // Taken after the reset and compared as a difference, so the checks hold whether or not
    // records of earlier cases are still stored.
    const auto stored_before = emu_.Count(kStore);
    auto o = Options();
    o.producer.linger = 60s;  // one batch, sent by the close
    auto project = Open(o);
    Outcomes outcomes;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendLogin(*project, i, outcomes.For(i)).ok());
    project->CloseProducer();
    EXPECT_EQ(Puts().size(), c.attempts);
    auto stats = project->producer().Stats();
    EXPECT_EQ(stats.records_given_up, given_up ? 3u : 0u);
    // Zero needs two things: the finished batch gives back its records' room, and the close gives
    // back the credit its lane had reserved but not used.
    EXPECT_EQ(stats.bytes_in_use, 0);
    EXPECT_EQ(stats.records_waiting, 0u);
    EXPECT_EQ(outcomes.Count(DeliveryOutcome::kRejected), given_up ? 3u : 0u);
    EXPECT_EQ(outcomes.Count(DeliveryOutcome::kAccepted), given_up ? 0u : 3u);
    const auto& tags = outcomes.tags[given_up ? DeliveryOutcome::kRejected : DeliveryOutcome::kAccepted];
    // One lane and one batch keep the three records together, so their tags must come back exactly
    // in sending order.
    EXPECT_EQ(tags, (std::vector<int64_t>{0, 1, 2}));
    auto lines = logger_->Lines();
    ASSERT_FALSE(lines.empty());
    std::string first_line = c.first_line;  // the answer is followed by where it came from
    first_line.replace(first_line.find("); "), 3, ") from http://" + emu_.endpoint() + "; ");
    EXPECT_EQ(lines[0], first_line);
    if (given_up) {
      ASSERT_EQ(lines.size(), 2u);
      // rfind with position 0 matches only at the start of the line, so this is a prefix check
      // that leaves the text after it open.
      EXPECT_EQ(lines[1].rfind("[ERROR] gave up sending 3 records to logstore login_for_defense (topic t) after 1 "
                               "attempts: ", 0), 0u) << lines[1];
      EXPECT_EQ(emu_.Count(kStore), stored_before);
      EXPECT_EQ(stats.batches_given_up_by_cause[c.given_up_cause], 1u);
    } else {
      // One line for the failure (the same answer again within the minute is not repeated),
      // one when the service accepts again.
      ASSERT_EQ(lines.size(), 2u);
      // At most three refusals come before the accepted try, about 20 + 40 + 80 = 140 ms of
      // back-off, which the line shows as 0 s.
      EXPECT_EQ(lines[1], "[INFO] the log service accepts records again after 0 s of failures");
      EXPECT_EQ(emu_.Count(kStore), stored_before + 3);
    }
  }
}

TEST_F(ProducerTest, LastingFailureIsReportedAgainAfterTheInterval) {
  emu_.AddFault(R"({"op":"PutLogs","status":503,"error_code":"ServerBusy","message":"busy","count":1000})");
  auto o = Options();
  o.producer.failure_report_interval = 300ms;
  // Retries must come much closer together than the 300 ms interval, so that one falls soon after
  // it ends and brings the second line. At 50 ms apart, the 1000 faults last for about 50 s, so
  // the failure is still in progress when the health is read.
  o.producer.max_retry_backoff = 50ms;
  auto project = Open(o);
  ASSERT_TRUE(project->Insert(kStore, "t", Login(1)).ok());
  ASSERT_TRUE(WaitFor([&] { return logger_->Lines().size() >= 2; }));
  auto lines = logger_->Lines();
  EXPECT_EQ(lines[0], "[ERROR] sending to the log service fails: the log service fails or is unavailable "
                      "(HTTP 503 ServerBusy: busy) from http://" + emu_.endpoint() + "; the records wait and are retried");
  EXPECT_EQ(lines[1].rfind("[ERROR] sending to the log service still fails after ", 0), 0u) << lines[1];
  ProducerHealth h = project->producer().Health();
  EXPECT_FALSE(h.accepting);
  EXPECT_EQ(h.http_status, 503);
  EXPECT_EQ(h.error_code, "ServerBusy");
  EXPECT_EQ(h.reason, "the log service fails or is unavailable");
  EXPECT_EQ(project->producer().Stats().records_waiting, 1u);
  emu_.ClearFaults();
  ASSERT_TRUE(WaitFor([&] { return emu_.Count(kStore) == 1; }));
  // Polled, because the emulator stores the record before the producer has handled the answer, so
  // health may turn a little later than the count.
  ASSERT_TRUE(WaitFor([&] { return project->producer().Health().accepting; }));
}

TEST_F(ProducerTest, FullBudgetMakesInsertWaitUntilCloseEndsTheWait) {
  // Every send fails for long enough that nothing leaves the budget.
  emu_.AddFault(R"({"op":"PutLogs","status":500,"count":1000})");
  auto o = Options();
  o.producer.total_size_bytes = 4096;
  // Much longer than this test runs: the first failed batch is still backing off, and holding its
  // room, when the close comes.
  o.producer.base_retry_backoff = 10s;
  o.producer.max_retry_backoff = 10s;
  o.producer.close_timeout = 1s;
  auto project = Open(o);
  std::atomic<int> accepted{0};
  // A plain variable: the inserter writes it, and this thread reads it only after the join.
  Status last;
  std::thread inserter([&] {
    for (int i = 0; i < 1000; ++i) {
      last = project->Insert(kStore, "t", Login(i));
      if (!last.ok()) return;
      ++accepted;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return project->producer().Stats().full; }));
  const int before = accepted.load();
  // Time in which a waiting insert could wrongly get through or return an error; either would
  // change the count or end the loop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(accepted.load(), before);  // still waiting: nothing was dropped meanwhile
  EXPECT_TRUE(project->producer().Budget().send_waiting);
  EXPECT_FALSE(project->producer().Health().accepting);
  EXPECT_LE(project->producer().Stats().bytes_in_use, 4096);
  project->CloseProducer();
  inserter.join();
  // The insert that was already waiting gets the same error as one made after the close, because
  // closing the budget ends the wait.
  EXPECT_EQ(last.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(last.message(), "producer is closed and takes no more records");
  // Guards against a budget that blocks far too early: more than 10 records in 4096 bytes means
  // that each takes up less than 410.
  EXPECT_GT(before, 10);
}

TEST_F(ProducerTest, RoomFreedBySendingUnblocksAWaitingInsert) {
  emu_.AddFault(R"({"op":"PutLogs","delay_ms":500,"count":1})");
  auto o = Options();
  o.producer.total_size_bytes = 2048;
  o.producer.linger = 10ms;
  auto project = Open(o);
  // Sends only wait, nothing fails: while an insert waits, the budget is what readiness names.
  std::atomic<bool> saw_full{false};
  std::thread watcher([&] {
    WaitFor([&] {
      const ProducerHealth h = project->producer().Health();
      return !h.accepting && h.reason == "the producer's memory budget is full";
    });
    saw_full.store(true);
  });
  int i = 0;
  // Ends with at most 100 bytes free. The 30 records that follow hold at least 29 bytes of keys
  // and values each, 870 in all, so they depend on sends giving room back.
  while (project->producer().Stats().bytes_in_use + 100 < 2048) {
    ASSERT_TRUE(project->Insert(kStore, "t", Login(i++)).ok());
  }
  for (int j = 0; j < 30; ++j) ASSERT_TRUE(project->Insert(kStore, "t", Login(i++)).ok());
  project->CloseProducer();
  watcher.join();
  EXPECT_TRUE(saw_full.load());
  // `i` counts the records of both loops, so a record dropped during a wait would show here.
  EXPECT_EQ(emu_.Count(kStore), i);
}

TEST_F(ProducerTest, CloseSendsEverythingQueuedAndRefusesMore) {
  auto o = Options();
  o.producer.linger = 60s;
  auto project = Open(o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Blocks of 1000 per thread keep the device codes apart, as `i` stays below 500. A failed
      // ASSERT leaves only this lambda, that is, this one thread.
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(project->Insert(kStore, "t", Login(t * 1000 + i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  project->CloseProducer();
  EXPECT_EQ(emu_.Count(kStore), 2000);
  Status s = project->Insert(kStore, "t", Login(0));
  EXPECT_EQ(s.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(s.message(), "producer is closed and takes no more records");
  project->CloseProducer();  // idempotent
}

TEST_F(ProducerTest, CloseWaitIsBounded) {
  emu_.AddFault(R"({"op":"PutLogs","status":503,"count":1000})");
  auto o = Options();
  // Ten times the closing wait, so no further attempt is due before the close gives up.
  o.producer.base_retry_backoff = 5s;
  o.producer.max_retry_backoff = 5s;
  o.producer.close_timeout = 500ms;
  auto project = Open(o);
  ASSERT_TRUE(project->Insert(kStore, "t", Login(1)).ok());
  // Makes sure that the close meets a batch that has failed and is backing off, not one still open
  // or on its first attempt.
  ASSERT_TRUE(WaitFor([&] { return project->producer().Stats().batches_waiting_retry == 1; }));
  auto start = std::chrono::steady_clock::now();
  project->CloseProducer();
  // Below the 5 s back-off, so passing shows that the close did not sit it out; the rest above 500
  // ms is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(project->producer().Stats().records_given_up, 1u);
  EXPECT_EQ(project->producer().Stats().batches_given_up_by_cause["closed"], 1u);
  auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  // One line that says the records come again, none that reads as loss.
  EXPECT_THAT(lines, ::testing::Contains("[INFO] stop: 1 records in 1 batches not sent within the 0.5 s closing "
                                         "wait; they are delivered again after the restart"));
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("gave up"))));
}

TEST_F(ProducerTest, CloseEndsAnUploadThatHangsOnceItGivesUpWaiting) {
  // The service takes the request and says nothing for a minute (the client's own time-outs are
  // longer still): the close must not wait that out.
  emu_.AddFault(R"({"op":"PutLogs","delay_ms":60000,"count":1})");
  auto o = Options();
  o.client.read_timeout = 120s;
  o.producer.close_timeout = 500ms;
  auto project = Open(o);
  Outcomes outcomes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendLogin(*project, i, outcomes.For(i)).ok());
  // Once the attempt is counted, the batch has left the open batches and its request is under way,
  // which is the state this close has to deal with.
  ASSERT_TRUE(WaitFor([&] { return project->producer().Stats().attempts == 1; }));
  const auto start = std::chrono::steady_clock::now();
  project->CloseProducer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the minute of the hanging answer
  // The records were neither stored nor refused, so their deliveries say abandoned, and they have
  // run by the time the close returns.
  EXPECT_EQ(outcomes.Count(DeliveryOutcome::kAbandoned), 3u);
  EXPECT_EQ(project->producer().Stats().batches_given_up_by_cause["closed"], 1u);
  auto lines = logger_->Lines();
  EXPECT_THAT(lines, ::testing::Contains("[INFO] stop: 3 records in 1 batches not sent within the 0.5 s closing "
                                         "wait; they are delivered again after the restart"));
  // The ended request is no failure of the service.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains(::testing::HasSubstr("sending to the log service fails"))));
}

}  // namespace
}  // namespace rampart::logstore
