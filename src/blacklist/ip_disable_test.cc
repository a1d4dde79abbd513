// IPDisable's batching, never-ban skipping and failure reporting, over a fake writer.
#include "blacklist/ip_disable.h"

#include <gtest/gtest.h>

#include "testing/device_rows.h"
#include "testing/log_capture.h"

namespace rampart::blacklist {
namespace {

using testing::DeviceCodes;
using testing::LogCapture;

// Records the batches it is given; fails the batches listed in `fail`.
class FakeWriter final : public DeviceWriter {
 public:
  // An error set by the test takes precedence over the set of codes.
  Result<std::unordered_set<std::string>> NeverBan() override {
    if (!never_ban_error.ok()) return never_ban_error;
    return never_ban;
  }
  std::vector<Status> Write(const std::vector<redis::HashFields>& batches, size_t skipped) override {
    ++writes;
    seen = batches;
    seen_skipped = skipped;
    // Every batch starts as OK; the indices in `fail` then overwrite theirs, and an index past the
    // end is ignored.
    std::vector<Status> out(batches.size());
    for (size_t i : fail) {
      if (i < out.size()) out[i] = Status::Unavailable("batch " + std::to_string(i) + " lost");
    }
    return out;
  }

  std::unordered_set<std::string> never_ban;
  Status never_ban_error;
  std::vector<size_t> fail;
  int writes = 0;
  std::vector<redis::HashFields> seen;
  size_t seen_skipped = 0;
};

// The returned query keeps its own copy of `codes`, so a temporary may be passed.
DeviceQuery Serving(const std::vector<std::string>& codes) {
  return [codes](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
    return testing::DeviceRows(codes);
  };
}

// Follows each case from row count to batch sizes, totals and log lines. The case with failures
// {2, 0} lists them out of order to show that the error kept is the first by batch position. The
// never-ban case names three codes, but "nobody" is not among the 101 devices, so 2 are skipped
// and one batch of 99 remains.
TEST(DisableDevicesTest, BatchSplittingAndFailures) {
  struct {
    const char* name;
    int codes;
    std::vector<std::string> never_ban;
    std::vector<size_t> fail;
    std::vector<size_t> sizes;  // of the batches written
    size_t written, skipped;
    const char* msg;
    const char* error;  // "" when the call succeeds
  } cases[] = {
      {"none", 0, {}, {}, {}, 0, 0, "successfully added 0 user to blacklist", ""},
      {"exactly one batch", 100, {}, {}, {100}, 100, 0, "successfully added 100 user to blacklist", ""},
      {"one over", 101, {}, {}, {100, 1}, 101, 0, "successfully added 101 user to blacklist", ""},
      {"middle batch fails", 250, {}, {1}, {100, 100, 50}, 150, 0, "successfully added 250 user to blacklist",
       "batch 1 lost"},
      {"two fail: the first error is kept", 300, {}, {2, 0}, {100, 100, 100}, 100, 0,
       "successfully added 300 user to blacklist", "batch 0 lost"},
      {"never-banned left out before batching", 101, {"dev0", "dev50", "nobody"}, {}, {99}, 99, 2,
       "successfully added 99 user to blacklist", ""},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    w.never_ban.insert(c.never_ban.begin(), c.never_ban.end());
    w.fail = c.fail;
    IPDisableOutcome out;
    // Must exist before the call, whose log lines are counted below.
    LogCapture log;
    Status s = DisableDevices("10.0.0.1", 1000, Serving(DeviceCodes(c.codes)), w, out);
    // An OK Status has an empty message, so "" in the table stands for success.
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_EQ(out.status, 0) << c.name;
    EXPECT_EQ(out.msg, c.msg) << c.name;
    EXPECT_EQ(out.written, c.written) << c.name;
    EXPECT_EQ(out.skipped, c.skipped) << c.name;
    // The writer must be told the same number of skipped devices as the caller sees in `out`.
    EXPECT_EQ(w.seen_skipped, c.skipped) << c.name;
    std::vector<size_t> sizes;
    for (const auto& b : w.seen) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    // One error line per device of each failed batch, naming the device and the cause.
    int failed_lines = 0;
    // Failed batches 2 and 0 of 100 devices each give 200 lines.
    for (size_t i : c.fail) failed_lines += static_cast<int>(c.sizes[i]);
    EXPECT_EQ(log.Count("failed add blacklist user to userweight, devicecode: "), failed_lines) << c.name;
    for (size_t i : c.fail) {
      // A batch comes out of a hash map in no set order, so the code is taken from what the writer
      // received instead of being worked out from the index.
      const std::string& code = w.seen[i].front().first;
      EXPECT_EQ(log.Count("failed add blacklist user to userweight, devicecode: " + code + ", error: batch " +
                          std::to_string(i) + " lost"),
                1)
          << c.name;
    }
    for (const auto& b : w.seen) {
      for (const auto& [code, weight] : b) EXPECT_EQ(weight, "-1") << c.name;
    }
  }
}

// Tries the cap on both sides of its limit. A refused call must not reach the writer at all, so no
// part of it is written up to the cap. With 251 devices and one never banned, 250 count and the
// cap of 250 lets them through.
TEST(DisableDevicesTest, CapRefusesWholeCallsOnly) {
  struct {
    const char* name;
    int codes;
    std::vector<std::string> never_ban;
    int64_t cap;
    const char* error;  // "" when written
  } cases[] = {
      {"no cap", 250, {}, 0, ""},
      {"at the cap", 250, {}, 250, ""},
      {"one over", 251, {}, 250, "refused: 251 devices exceed decisions.max_devices 250"},
      {"never-banned ones do not count", 251, {"dev3"}, 250, ""},
  };
  for (const auto& c : cases) {
    FakeWriter w;
    w.never_ban.insert(c.never_ban.begin(), c.never_ban.end());
    IPDisableOutcome out;
    Status s = DisableDevices("h", 1000, Serving(DeviceCodes(c.codes)), w, out, {.max_devices = c.cap});
    EXPECT_EQ(s.message(), c.error) << c.name;
    const bool refused = *c.error != '\0';
    EXPECT_EQ(out.refused, refused) << c.name;
    EXPECT_EQ(s.code(), refused ? StatusCode::kFailedPrecondition : StatusCode::kOk) << c.name;
    EXPECT_EQ(w.writes, refused ? 0 : 1) << c.name;
    // The fake fails no batch here, so a call that is let through writes all it found; a refused
    // one still reports `found`.
    EXPECT_EQ(out.written, refused ? 0u : out.found) << c.name;
    // Holds because each never-ban code in this table is one of the devices served.
    EXPECT_EQ(out.found, static_cast<size_t>(c.codes) - c.never_ban.size()) << c.name;
  }
}

// The query succeeds with five devices, but without the never-ban list none may be written: the
// lookup's error is returned and Write is not called.
TEST(DisableDevicesTest, NeverBanLookupFailureWritesNothing) {
  FakeWriter w;
  w.never_ban_error = Status::Unavailable("redis down");
  IPDisableOutcome out;
  Status s = DisableDevices("h", 1000, Serving(DeviceCodes(5)), w, out);
  EXPECT_EQ(s.message(), "redis down");
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(out.written, 0u);
}

// Unlike a failed never-ban lookup or write, a failed query also sets out.status to -1 and copies
// its message to out.msg.
TEST(DisableDevicesTest, QueryFailureAsksNothingElse) {
  FakeWriter w;
  IPDisableOutcome out;
  DeviceQuery failing = [](const std::string&, int64_t, int64_t) -> Result<logstore::Rows> {
    return Status::Unavailable("query broke");
  };
  EXPECT_EQ(DisableDevices("h", 1000, failing, w, out).message(), "query broke");
  EXPECT_EQ(out.status, -1);
  EXPECT_EQ(out.msg, "query broke");
  EXPECT_EQ(w.writes, 0);
}

}  // namespace
}  // namespace rampart::blacklist
