// The producer's rules without HTTP: a scripted batch sender answers, a fake clock moves only
// when the test says. Which answers are retried and after what wait, which give a batch up,
// the split of a refused batch down to its refused records, the lines of a failure, the
// closing wait, the budget's waits, and the stats and deliveries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logstore/failure_report.h"
#include "logstore/logstore.h"
#include "logstore/producer.h"
#include "logstore/retry_rules.h"
#include "logstore/testing/fake_clock.h"
#include "logstore/testing/scripted_sender.h"
#include "logstore/watermarks.h"
#include "testing/capturing_logger.h"
#include "testing/wait_for.h"

namespace rampart::logstore {
namespace {

using namespace std::chrono_literals;
using rampart::testing::WaitFor;
using testing::FakeClock;
using testing::ScriptedSender;
using testing::SentBatch;

constexpr char kStore[] = "login_for_defense";

LogProject::PutResult Refusal(int status, std::string code, std::string message, int timed_out_after_s = 0) {
  LogProject::PutResult r;
  r.error.http_status = status;
  r.error.error_code = std::move(code);
  r.error.message = std::move(message);
  r.error.request_id = status == 0 ? "" : "R1";
  r.error.peer = "http://127.0.0.1:1";
  r.error.timed_out_after_s = timed_out_after_s;
  return r;
}

// The deliveries of a test's records, by outcome, and the calls they came in.
struct Outcomes {
  std::mutex mu;
  std::map<DeliveryOutcome, std::vector<int64_t>> tags;
  std::vector<std::pair<int64_t, Rejection>> rejected;
  int calls = 0;
  static void Done(void* self, std::span<const int64_t> tags, DeliveryOutcome outcome) {
    auto* o = static_cast<Outcomes*>(self);
    std::lock_guard lock(o->mu);
    ++o->calls;
    o->tags[outcome].insert(o->tags[outcome].end(), tags.begin(), tags.end());
  }
  static void Rejected(void* self, std::span<const int64_t> tags, const Rejection& why) {
    auto* o = static_cast<Outcomes*>(self);
    std::lock_guard lock(o->mu);
    ++o->calls;
    for (int64_t t : tags) o->rejected.emplace_back(t, why);
  }
  Delivery For(int64_t tag) { return Delivery{&Done, this, tag}; }
  Delivery WithRejection(int64_t tag) { return Delivery{&Done, this, tag, &Rejected}; }
  std::size_t Count(DeliveryOutcome outcome) {
    std::lock_guard lock(mu);
    return tags[outcome].size();
  }
  std::size_t RejectedCount() {
    std::lock_guard lock(mu);
    return rejected.size();
  }
};

class ProducerRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogger(logger_); }
  void TearDown() override { SetLogger(DefaultLogger(0)); }

  // Batches go at Flush() (or a size or count), never by age unless the clock is moved an hour.
  static ProducerConfig Config() {
    ProducerConfig c;
    c.max_io_workers = 2;
    c.linger = 1h;
    c.base_retry_backoff = 10ms;
    c.max_retry_backoff = 80ms;
    c.close_timeout = 15s;
    return c;
  }

  // Deletes a producer with the clock free, so that a test that fails with batches still
  // held or waiting ends instead of waiting for a clock nobody moves any more.
  struct Closer {
    FakeClock* clock;
    ScriptedSender* sender;
    void operator()(Producer* p) const {
      clock->SetFree(true);
      sender->Release();
      delete p;
      clock->SetFree(false);
    }
  };

  std::unique_ptr<Producer, Closer> Open(ProducerConfig c = Config()) {
    return {new Producer(sender_, clock_, std::move(c)), Closer{&clock_, &sender_}};
  }

  static Status Send(Producer& p, const std::string& value, Delivery d = {}, const std::string& topic = "t") {
    const Content pairs[] = {{"devicecode", value}};
    return p.Send(kStore, topic, "src", 1600000000, pairs, d);
  }

  std::shared_ptr<rampart::testing::CapturingLogger> logger_ =
      std::make_shared<rampart::testing::CapturingLogger>();
  FakeClock clock_;
  ScriptedSender sender_;
};

// Answers that may pass are retried after the back-off, for as long as they last (a refused
// key, a missing project or logstore wait for an operator); answers about the records give the
// batch up. Each first failure is logged at once with what it means.
TEST_F(ProducerRulesTest, WhichAnswersAreRetriedAndWhichGiveTheBatchUp) {
  struct Case {
    const char* name;
    LogProject::PutResult answer;
    const char* given_up_cause;  // "": retried, then accepted
    const char* first_line;
    const char* give_up_line;  // the line with the last error, when given up
  };
  const Case cases[] = {
      {"no answer", Refusal(0, "", "Connection refused"), "",
       "[ERROR] sending to the log service fails: the log service cannot be reached (no answer: Connection "
       "refused) from http://127.0.0.1:1; the records wait and are retried"},
      {"time-out", Refusal(0, "", "Operation timed out", 10), "",
       "[ERROR] sending to the log service fails: the log service cannot be reached (no answer: timed out after "
       "10 s: Operation timed out) from http://127.0.0.1:1; the records wait and are retried"},
      {"401", Refusal(401, "Unauthorized", "key refused"), "",
       "[ERROR] sending to the log service fails: the log service refuses the access key (HTTP 401 "
       "Unauthorized: key refused) from http://127.0.0.1:1; the records wait and are retried"},
      {"403 denied", Refusal(403, "Unauthorized", "denied"), "",
       "[ERROR] sending to the log service fails: the log service denies the access key this project or "
       "logstore (HTTP 403 Unauthorized: denied) from http://127.0.0.1:1; the records wait and are retried"},
      {"403 quota", Refusal(403, "WriteQuotaExceed", "quota"), "",
       "[ERROR] sending to the log service fails: the log service's write quota is exceeded (HTTP 403 "
       "WriteQuotaExceed: quota) from http://127.0.0.1:1; the records wait and are retried"},
      {"404 logstore", Refusal(404, "LogStoreNotExist", "no"), "",
       "[ERROR] sending to the log service fails: the logstore does not exist in the log service: create it "
       "with \"rampartctl provision <config file>\" (HTTP 404 LogStoreNotExist: no) from http://127.0.0.1:1; "
       "the records wait and are retried"},
      {"404 project", Refusal(404, "ProjectNotExist", "no"), "",
       "[ERROR] sending to the log service fails: the project does not exist in the log service: create it, "
       "or correct sls.name and sls.endpoint (HTTP 404 ProjectNotExist: no) from http://127.0.0.1:1; the "
       "records wait and are retried"},
      {"429", Refusal(429, "WriteQuotaExceed", "slow"), "",
       "[ERROR] sending to the log service fails: the log service asks us to send less (HTTP 429 "
       "WriteQuotaExceed: slow) from http://127.0.0.1:1; the records wait and are retried"},
      {"500", Refusal(500, "InternalServerError", "oops"), "",
       "[ERROR] sending to the log service fails: the log service fails or is unavailable (HTTP 500 "
       "InternalServerError: oops) from http://127.0.0.1:1; the records wait and are retried"},
      {"400 request time", Refusal(400, "RequestTimeExpired", "late"), "",
       "[ERROR] sending to the log service fails: the log service refuses the request time: check this host's "
       "clock (HTTP 400 RequestTimeExpired: late) from http://127.0.0.1:1; the records wait and are retried"},
      {"400 malformed", Refusal(400, "InvalidBodyRawSize", "bad"), "http_400",
       "[ERROR] the log service rejects a batch for good: the log service calls the request malformed (HTTP 400 "
       "InvalidBodyRawSize: bad) from http://127.0.0.1:1; its 1 records are given up",
       "[ERROR] gave up sending 1 records to logstore login_for_defense (topic t) after 1 attempts: "
       "InvalidBodyRawSize: bad (HTTP 400, request R1, log service at http://127.0.0.1:1)"},
      {"400 record refused", Refusal(400, "PostBodyInvalid", "log 0: invalid"), "http_400",
       "[ERROR] the log service rejects a batch for good: the log service calls the request malformed (HTTP 400 "
       "PostBodyInvalid: log 0: invalid) from http://127.0.0.1:1; its 1 records are given up",
       "[ERROR] gave up sending 1 records to logstore login_for_defense (topic t) after 1 attempts: "
       "PostBodyInvalid: log 0: invalid (HTTP 400, request R1, log service at http://127.0.0.1:1)"},
      {"413 record too large", Refusal(413, "PostBodyTooLarge", "too big"), "http_413",
       "[ERROR] the log service rejects a batch for good: the batch is larger than the log service takes (HTTP "
       "413 PostBodyTooLarge: too big) from http://127.0.0.1:1; its 1 records are given up",
       "[ERROR] gave up sending 1 records to logstore login_for_defense (topic t) after 1 attempts: "
       "PostBodyTooLarge: too big (HTTP 413, request R1, log service at http://127.0.0.1:1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->Clear();
    std::atomic<int> tries{0};
    sender_.SetAnswer([&](const SentBatch&) { return ++tries == 1 ? c.answer : LogProject::PutResult{.ok = true}; });
    auto producer = Open();
    Outcomes outcomes;
    ASSERT_TRUE(Send(*producer, "dev-1", outcomes.WithRejection(7)).ok());
    producer->Flush();
    const bool given_up = *c.given_up_cause != '\0';
    if (given_up) {
      ASSERT_TRUE(WaitFor([&] { return outcomes.RejectedCount() == 1; }));
      const auto& [tag, why] = outcomes.rejected[0];
      EXPECT_EQ(tag, 7);
      EXPECT_EQ(why.cause, c.given_up_cause);
      EXPECT_EQ(why.http_status, c.answer.error.http_status);
      EXPECT_EQ(why.error_code, c.answer.error.error_code);
      EXPECT_EQ(why.message, c.answer.error.message);
      EXPECT_EQ(producer->Stats().batches_given_up_by_cause[c.given_up_cause], 1u);
      EXPECT_EQ(logger_->Lines(), (std::vector<std::string>{c.first_line, c.give_up_line}));
    } else {
      // Waits for its back-off, then goes again.
      ASSERT_TRUE(WaitFor([&] { return producer->Stats().batches_waiting_retry == 1; }));
      EXPECT_FALSE(producer->Health().accepting);
      // Moved only once the timer sleeps until then: a wake-up before it waits would be lost.
      ASSERT_TRUE(clock_.WaitForWaiter(clock_.Now() + 10ms));
      clock_.Advance(10ms);
      ASSERT_TRUE(WaitFor([&] { return outcomes.Count(DeliveryOutcome::kAccepted) == 1; }));
      EXPECT_EQ(tries, 2);
      EXPECT_TRUE(producer->Health().accepting);
      EXPECT_EQ(logger_->Lines(),
                (std::vector<std::string>{c.first_line,
                                          "[INFO] the log service accepts records again after 0 s of failures"}));
    }
    const ProducerStats s = producer->Stats();
    EXPECT_EQ(s.attempts, given_up ? 1u : 2u);
    EXPECT_EQ(s.records_sent, given_up ? 0u : 1u);
    EXPECT_EQ(s.records_given_up, given_up ? 1u : 0u);
    EXPECT_EQ(s.records_waiting, 0u);
    producer->Close();
    EXPECT_EQ(producer->Budget().used, 0);
  }
}

// A failure that lasts is retried after a back-off that doubles from the base up to its cap,
// and never given up; no try goes before its back-off has passed.
TEST_F(ProducerRulesTest, BackOffDoublesUpToItsCapWhileAFailureLasts) {
  const std::chrono::milliseconds waits[] = {10ms, 20ms, 40ms, 80ms, 80ms, 80ms};
  std::atomic<int> tries{0};
  sender_.SetAnswer([&](const SentBatch&) {
    return ++tries <= 6 ? Refusal(503, "ServiceUnavailable", "busy") : LogProject::PutResult{.ok = true};
  });
  auto producer = Open();
  Outcomes outcomes;
  ASSERT_TRUE(Send(*producer, "dev-1", outcomes.For(1)).ok());
  producer->Flush();
  std::size_t sends = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(sends);
    ASSERT_TRUE(sender_.WaitForSends(sends));
    // The timer sleeps until the failed try's back-off has passed, and not a moment less.
    ASSERT_TRUE(clock_.WaitForWaiter(clock_.Now() + wait)) << "no thread waits " << wait.count() << " ms";
    EXPECT_EQ(sender_.Sent().size(), sends);
    clock_.Advance(wait);
    ++sends;
  }
  ASSERT_TRUE(WaitFor([&] { return outcomes.Count(DeliveryOutcome::kAccepted) == 1; }));
  EXPECT_EQ(producer->Stats().attempts, 7u);
  EXPECT_EQ(producer->Stats().batches_given_up, 0u);
  // One line for the failure (the rest of it lasted less than the report interval), one for the end.
  EXPECT_EQ(logger_->Lines(),
            (std::vector<std::string>{
                "[ERROR] sending to the log service fails: the log service fails or is unavailable (HTTP 503 "
                "ServiceUnavailable: busy) from http://127.0.0.1:1; the records wait and are retried",
                "[INFO] the log service accepts records again after 0 s of failures"}));
}

// The default back-off, as the docs give it: 0.1 s doubling up to 50 s, however long it lasts.
TEST(RetryBackoffTest, DefaultsDoubleFromATenthOfASecondUpToFiftySeconds) {
  const ProducerConfig defaults;
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {1, 100ms}, {2, 200ms}, {3, 400ms}, {9, 25'600ms}, {10, 50s}, {11, 50s}, {40, 50s}, {1'000'000, 50s},
  };
  for (const auto& [failed_tries, wait] : cases) {
    EXPECT_EQ(internal::RetryBackoff(defaults, failed_tries), wait) << failed_tries;
  }
}

// The lines of a failure over time: the first at once, the same failure (status and code) again
// at most once per interval ("still fails" with the seconds since the failure began, whatever
// became of the batch), a new kind at once, and one line when batches are accepted again; the
// health follows.
TEST_F(ProducerRulesTest, FailureLinesOverTime) {
  using Mode = internal::FailureReport::Mode;
  const auto e503 = Refusal(503, "ServiceUnavailable", "busy").error;
  const auto e401 = Refusal(401, "Unauthorized", "key").error;
  const auto e413 = Refusal(413, "PostBodyTooLarge", "big").error;
  const auto e400 = Refusal(400, "InvalidBodyRawSize", "bad").error;
  struct Step {
    std::chrono::seconds after;  // since the step before
    const ServiceError* error;   // null: an accepted batch
    Mode mode;
    const char* line;  // "" when the step logs nothing
    int health_status;  // of the failure in progress; -1: accepting
  };
  const Step steps[] = {
      {0s, &e503, Mode::kRetry,
       "[ERROR] sending to the log service fails: the log service fails or is unavailable (HTTP 503 "
       "ServiceUnavailable: busy) from http://127.0.0.1:1; the records wait and are retried",
       503},
      {30s, &e503, Mode::kRetry, "", 503},
      {29s, &e503, Mode::kRetry, "", 503},
      {1s, &e503, Mode::kRetry,
       "[ERROR] sending to the log service still fails after 60 s: the log service fails or is unavailable "
       "(HTTP 503 ServiceUnavailable: busy) from http://127.0.0.1:1; the records wait and are retried",
       503},
      {10s, &e503, Mode::kRetry, "", 503},
      {5s, &e401, Mode::kRetry,
       "[ERROR] sending to the log service fails: the log service refuses the access key (HTTP 401 "
       "Unauthorized: key) from http://127.0.0.1:1; the records wait and are retried",
       401},
      {60s, &e401, Mode::kRetry,
       "[ERROR] sending to the log service still fails after 135 s: the log service refuses the access key "
       "(HTTP 401 Unauthorized: key) from http://127.0.0.1:1; the records wait and are retried",
       401},
      {1s, nullptr, Mode::kRetry, "[INFO] the log service accepts records again after 136 s of failures", -1},
      {1s, nullptr, Mode::kRetry, "", -1},
      {1s, &e413, Mode::kSplit,
       "[ERROR] the log service refuses a batch: the batch is larger than the log service takes (HTTP 413 "
       "PostBodyTooLarge: big) from http://127.0.0.1:1; its 8 records are sent again in halves to find those "
       "it refuses",
       413},
      {0s, &e413, Mode::kSplit, "", 413},  // the same failure within the interval: one line for both
      {0s, &e400, Mode::kGiveUp,
       "[ERROR] the log service rejects a batch for good: the log service calls the request malformed (HTTP 400 "
       "InvalidBodyRawSize: bad) from http://127.0.0.1:1; its 8 records are given up",
       400},
      {2s, nullptr, Mode::kRetry, "[INFO] the log service accepts records again after 2 s of failures", -1},
  };
  internal::FailureReport report(clock_, 60s);
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    logger_->Clear();
    clock_.Advance(step.after);
    if (step.error != nullptr) {
      report.Failed(*step.error, step.mode, 8);
    } else {
      report.Succeeded();
    }
    const auto lines = logger_->Lines();
    if (*step.line == '\0') {
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{step.line});
    }
    const ProducerHealth h = report.Health();
    EXPECT_EQ(h.accepting, step.health_status == -1);
    if (step.health_status != -1) {
      EXPECT_EQ(h.http_status, step.health_status);
      EXPECT_EQ(h.error_code, step.error->error_code);
    }
  }
}

// A batch refused for its size (413) or for what one of its records holds (400 with a split
// code: the service refuses the whole group for one bad log) goes again in halves, down to
// single records: only the record refused on its own is given up, with the service's answer;
// any other 400 gives the whole batch up at once.
TEST_F(ProducerRulesTest, RefusedBatchesAreSplitDownToTheRefusedRecord) {
  struct Case {
    const char* name;
    LogProject::PutResult refusal;  // the answer to any batch holding "dev-bad"
    std::multiset<std::size_t> sends;  // the records of each batch sent
    std::vector<int64_t> given_up;
    uint64_t splits;
    const char* first_line;
  };
  const Case cases[] = {
      {"413", Refusal(413, "PostBodyTooLarge", "too big"), {8, 4, 4, 2, 2, 1, 1}, {5}, 3,
       "[ERROR] the log service refuses a batch: the batch is larger than the log service takes (HTTP 413 "
       "PostBodyTooLarge: too big) from http://127.0.0.1:1; its 8 records are sent again in halves to find "
       "those it refuses"},
      {"400 PostBodyInvalid", Refusal(400, "PostBodyInvalid", "log 0: invalid"), {8, 4, 4, 2, 2, 1, 1}, {5}, 3,
       "[ERROR] the log service refuses a batch: the log service calls the request malformed (HTTP 400 "
       "PostBodyInvalid: log 0: invalid) from http://127.0.0.1:1; its 8 records are sent again in halves to "
       "find those it refuses"},
      {"400 ParameterInvalid", Refusal(400, "ParameterInvalid", "bad key"), {8, 4, 4, 2, 2, 1, 1}, {5}, 3,
       "[ERROR] the log service refuses a batch: the log service calls the request malformed (HTTP 400 "
       "ParameterInvalid: bad key) from http://127.0.0.1:1; its 8 records are sent again in halves to find "
       "those it refuses"},
      {"400 other", Refusal(400, "InvalidBodyRawSize", "bad"), {8}, {0, 1, 2, 3, 4, 5, 6, 7}, 0,
       "[ERROR] the log service rejects a batch for good: the log service calls the request malformed (HTTP 400 "
       "InvalidBodyRawSize: bad) from http://127.0.0.1:1; its 8 records are given up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->Clear();
    sender_.SetAnswer([&](const SentBatch& b) {
      const bool bad = std::find(b.values.begin(), b.values.end(), "dev-bad") != b.values.end();
      return bad ? c.refusal : LogProject::PutResult{.ok = true};
    });
    const std::size_t sent_before = sender_.Sent().size();
    auto producer = Open();
    Outcomes outcomes;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(Send(*producer, i == 5 ? "dev-bad" : "dev-" + std::to_string(i), outcomes.WithRejection(i)).ok());
    }
    producer->Close();  // sends the batch and waits for every half
    const auto sent = sender_.Sent();
    std::multiset<std::size_t> sizes;
    std::multiset<std::string> accepted_values;
    for (std::size_t i = sent_before; i < sent.size(); ++i) {
      sizes.insert(sent[i].values.size());
      EXPECT_EQ(sent[i].topic, "t");
      EXPECT_EQ(sent[i].source, "src");
      EXPECT_EQ(sent[i].logstore, kStore);
    }
    EXPECT_EQ(sizes, c.sends);
    std::vector<int64_t> given_up;
    for (const auto& [tag, why] : outcomes.rejected) {
      given_up.push_back(tag);
      EXPECT_EQ(why.cause, "http_" + std::to_string(c.refusal.error.http_status));
      EXPECT_EQ(why.error_code, c.refusal.error.error_code);
      EXPECT_EQ(why.message, c.refusal.error.message);
    }
    std::sort(given_up.begin(), given_up.end());
    EXPECT_EQ(given_up, c.given_up);
    EXPECT_EQ(outcomes.Count(DeliveryOutcome::kAccepted), 8 - c.given_up.size());
    const ProducerStats s = producer->Stats();
    EXPECT_EQ(s.batches_split, c.splits);
    EXPECT_EQ(s.records_given_up, c.given_up.size());
    EXPECT_EQ(s.records_sent, 8 - c.given_up.size());
    EXPECT_EQ(s.bytes_in_use, 0);
    // The first line is about the whole batch; later ones depend on the order the halves are
    // answered in (an accepted half ends the failure, so the next refusal is logged again).
    const auto lines = logger_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
    const std::string gave_up = fmt::format("[ERROR] gave up sending {} records to logstore login_for_defense "
                                            "(topic t) after 1 attempts: ", c.given_up.size());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(gave_up); }),
              1);
  }
}

// Close() sends what is open and waits for every batch; after close_timeout what is left
// (waiting for a retry, or being sent: the upload is aborted) is abandoned, not given up for an
// answer, and counted in one line. Sends after it are refused.
TEST_F(ProducerRulesTest, CloseWaitsItsTimeThenAbandonsWhatIsLeft) {
  auto producer = Open();
  Outcomes outcomes;
  sender_.SetAnswer([](const SentBatch& b) {
    return b.topic == "a" ? Refusal(503, "ServiceUnavailable", "busy") : LogProject::PutResult{.ok = true};
  });
  ASSERT_TRUE(Send(*producer, "dev-1", outcomes.For(1), "a").ok());
  producer->Flush();
  ASSERT_TRUE(WaitFor([&] { return producer->Stats().batches_waiting_retry == 1; }));
  sender_.Hold();
  ASSERT_TRUE(Send(*producer, "dev-2", outcomes.For(2), "b").ok());
  ASSERT_TRUE(Send(*producer, "dev-3", outcomes.For(3), "b").ok());
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    producer->Close();
    closed = true;
  });
  EXPECT_TRUE(sender_.WaitForSends(2));  // the batch of "b", sent by Close() and held
  EXPECT_TRUE(clock_.WaitForWaiter(clock_.Now() + 15s));  // the closing wait
  EXPECT_FALSE(sender_.aborted());
  EXPECT_EQ(outcomes.Count(DeliveryOutcome::kAbandoned), 0u);
  logger_->Clear();
  clock_.Advance(15s);
  const bool ended = WaitFor([&] { return closed.load(); });
  if (!ended) {  // let the held send and the waits go, so that the failure is reported
    sender_.Release();
    clock_.SetFree(true);
  }
  closing.join();
  clock_.SetFree(false);
  ASSERT_TRUE(ended) << "Close() did not end the held upload after its closing wait";
  EXPECT_TRUE(sender_.aborted());
  std::vector<int64_t> abandoned = outcomes.tags[DeliveryOutcome::kAbandoned];
  std::sort(abandoned.begin(), abandoned.end());
  EXPECT_EQ(abandoned, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(outcomes.Count(DeliveryOutcome::kAccepted), 0u);
  ProducerStats s = producer->Stats();
  EXPECT_EQ(s.batches_given_up_by_cause["closed"], 2u);
  EXPECT_EQ(s.records_waiting, 0u);
  EXPECT_EQ(s.bytes_in_use, 0);
  EXPECT_EQ(logger_->Lines(), (std::vector<std::string>{
                                  "[INFO] stop: 3 records in 2 batches not sent within the 15 s closing wait; "
                                  "they are delivered again after the restart"}));
  const Status after = Send(*producer, "dev-4");
  EXPECT_EQ(after.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(after.message(), "producer is closed and takes no more records");
}

// A close whose batches are all accepted in time ends without abandoning anything or a line.
TEST_F(ProducerRulesTest, CloseWithEverythingAcceptedLogsNothing) {
  auto producer = Open();
  Outcomes outcomes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(*producer, "dev-" + std::to_string(i), outcomes.For(i)).ok());
  producer->Close();
  EXPECT_EQ(outcomes.tags[DeliveryOutcome::kAccepted], (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE(sender_.aborted());
  EXPECT_TRUE(logger_->Lines().empty());
}

// A full budget makes Send() wait (the consumer pauses at the high mark and resumes only at the
// low one) until accepted batches give room back; Close() ends such a wait with a refusal.
TEST_F(ProducerRulesTest, AFullBudgetHoldsSendsUntilBatchesAreAccepted) {
  ProducerConfig c = Config();
  c.total_size_bytes = 64 * 1024;
  c.max_batch_count = 16;  // batches go as they fill, and are held by the sender
  c.batch_lanes = 1;
  auto producer = Open(c);
  Watermarks marks = Watermarks::ForBudget(c.total_size_bytes, 16 * 1024);
  sender_.Hold();
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  Status last;
  std::thread sending([&] {
    const std::string value(200, 'v');
    while (!stop) {
      last = Send(*producer, value);
      if (!last.ok()) return;
      ++sent;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return producer->Budget().send_waiting; }));
  EXPECT_TRUE(marks.Paused(producer->Budget()));
  EXPECT_TRUE(producer->Stats().full);
  ProducerHealth h = producer->Health();
  EXPECT_FALSE(h.accepting);
  EXPECT_EQ(h.reason, "the producer's memory budget is full");
  const int before = sent;
  EXPECT_GT(before, 0);
  // Room comes back as the service accepts: the waiting Send goes on.
  sender_.Release();
  ASSERT_TRUE(WaitFor([&] { return sent > before + 16; }));
  stop = true;
  sending.join();
  ASSERT_TRUE(last.ok());
  producer->Flush();
  ASSERT_TRUE(WaitFor([&] { return producer->Stats().records_waiting == 0; }));
  EXPECT_FALSE(marks.Paused(producer->Budget()));  // drained below the low mark
  EXPECT_TRUE(producer->Health().accepting);
  EXPECT_EQ(producer->Stats().records_sent, static_cast<uint64_t>(sent.load()));

  // Full again, and closed during the wait.
  sender_.Hold();
  stop = false;
  std::atomic<bool> refused{false};
  std::thread waiting([&] {
    const std::string value(200, 'v');
    while ((last = Send(*producer, value)).ok()) {
    }
    refused = true;
  });
  EXPECT_TRUE(WaitFor([&] { return producer->Budget().send_waiting; }));
  std::thread closing([&] { producer->Close(); });
  // The wait ends by the close alone: the sender still holds every batch.
  const bool ended = WaitFor([&] { return refused.load(); });
  sender_.Release();
  waiting.join();
  closing.join();
  ASSERT_TRUE(ended) << "Close() did not end the wait for room";
  EXPECT_EQ(last.code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(last.message(), "producer is closed and takes no more records");
  EXPECT_EQ(producer->Budget().used, 0);
}

// Stats while records wait: the records of open and queued batches and the age of the oldest
// by the producer's clock; counters once sent; deliveries of consecutive records with the same
// callback in one call, tags in order. A batch goes by itself once `linger` old.
TEST_F(ProducerRulesTest, StatsAgesAndDeliveries) {
  auto producer = Open();
  Outcomes first, second;
  sender_.Hold();
  ASSERT_TRUE(Send(*producer, "dev-0", first.For(10)).ok());
  // The timer ticks every 100 ms (at most) of the clock; it is moved while the timer sleeps.
  ASSERT_TRUE(clock_.WaitForWaiter(clock_.Now() + 100ms));
  clock_.Advance(5s);
  ASSERT_TRUE(Send(*producer, "dev-1", first.For(11)).ok());
  ASSERT_TRUE(Send(*producer, "dev-2", second.For(12)).ok());
  ASSERT_TRUE(Send(*producer, "dev-3", first.For(13)).ok());
  ASSERT_TRUE(Send(*producer, "dev-4").ok());  // no delivery
  ASSERT_TRUE(Send(*producer, "dev-5", first.For(15)).ok());
  ASSERT_TRUE(Send(*producer, "dev-6", first.For(16)).ok());
  ProducerStats s = producer->Stats();
  EXPECT_EQ(s.records_waiting, 7u);
  EXPECT_EQ(s.oldest_waiting_age, 5000ms);
  EXPECT_EQ(s.batches_sent, 0u);
  EXPECT_GT(s.bytes_in_use, 0);
  ASSERT_TRUE(clock_.WaitForWaiter(clock_.Now() + 100ms));
  clock_.Advance(1h);  // the batch is `linger` old: the timer sends it
  ASSERT_TRUE(sender_.WaitForSends(1));
  s = producer->Stats();
  EXPECT_EQ(s.records_waiting, 7u);  // being sent
  EXPECT_EQ(s.oldest_waiting_age, 1h + 5s);
  EXPECT_EQ(sender_.Sent()[0].values,
            (std::vector<std::string>{"dev-0", "dev-1", "dev-2", "dev-3", "dev-4", "dev-5", "dev-6"}));
  sender_.Release();
  ASSERT_TRUE(WaitFor([&] { return producer->Stats().records_sent == 7; }));
  s = producer->Stats();
  EXPECT_EQ(s.batches_sent, 1u);
  EXPECT_EQ(s.attempts, 1u);
  EXPECT_EQ(s.records_waiting, 0u);
  EXPECT_EQ(s.oldest_waiting_age, 0ms);
  EXPECT_GT(s.raw_bytes_sent, 0u);
  EXPECT_GT(s.wire_bytes_sent, 0u);
  // Runs of the same callback and context: {10, 11}, {12}, {13, 15, 16} (dev-4 has none).
  EXPECT_EQ(first.tags[DeliveryOutcome::kAccepted], (std::vector<int64_t>{10, 11, 13, 15, 16}));
  EXPECT_EQ(first.calls, 2);
  EXPECT_EQ(second.tags[DeliveryOutcome::kAccepted], (std::vector<int64_t>{12}));
  EXPECT_EQ(second.calls, 1);
}

}  // namespace
}  // namespace rampart::logstore
