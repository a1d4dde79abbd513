/*
 * Checks both loggers by sending their output through pipes and matching the text that comes out.
 * Tests that survive their log calls redirect the process logger with Capture; those that end the
 * process run in a forked child through InChild, which reports exit status and output. The level
 * and descriptor are process-wide, so tests set the level they need first.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "logging/console_logger.h"

namespace rampart::logging {
namespace {

// Captures what the logger writes into a pipe.
class Capture {
 public:
  Capture() {
    EXPECT_EQ(pipe(fds_), 0);
    SetOutputFdForTest(fds_[1]);
  }
  ~Capture() {
    SetOutputFdForTest(2);
    close(fds_[0]);
  }
  // Call once per capture. The write end has to be closed first, or read would wait forever for an
  // end of file. Nothing is read until then, so a test's output must fit in the pipe's buffer.
  std::string Take() {
    close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

TEST(LoggerTest, LineLayout) {
  SetLevel(-1);
  Capture capture;
  LOG_INFO("hello {}", 42);
  std::string out = capture.Take();
  std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tlogging/logger_test\.cc:\d+\thello 42\n$)");
  EXPECT_TRUE(std::regex_match(out, layout)) << out;
}

TEST(LoggerTest, ErrorCarriesStackTraceAndWarnDoesNot) {
  SetLevel(-1);
  Capture capture;
  LOG_WARN("w");
  LOG_ERROR("e");
  std::string out = capture.Take();
  size_t warn_end = out.find('\n');
  ASSERT_NE(warn_end, std::string::npos);
  EXPECT_NE(out.find("\tWARN\t"), std::string::npos);
  // The error entry accounts for one newline itself, so a count above 1 proves a trace. The
  // position check relies on the timestamp's fixed 23 characters: the tab before ERROR comes right
  // after them if the warn entry had no trace.
  std::string after_error = out.substr(out.find("\tERROR\t"));
  // The error line is followed by at least one trace line.
  EXPECT_GT(std::count(after_error.begin(), after_error.end(), '\n'), 1) << out;
  // Nothing between the warn line and the error line.
  EXPECT_EQ(out.find("\tERROR\t"), out.find('\n') + 1 + 23 + 0) << out;
}

TEST(LoggerTest, LevelFilterDropsBeforeFormatting) {
  SetLevel(2);
  Capture capture;
  int formatted = 0;
  // Counts evaluations of the macro argument, which sits inside the macro's level test and so must
  // not run for dropped entries.
  auto counted = [&formatted] {
    ++formatted;
    return 1;
  };
  LOG_DEBUG("{}", counted());
  LOG_INFO("{}", counted());
  LOG_ERROR("kept");
  std::string out = capture.Take();
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(out.find("\tINFO\t"), std::string::npos);
  EXPECT_NE(out.find("\tERROR\tlogging/logger_test.cc"), std::string::npos);
  SetLevel(-1);
}

// Runs `body` in a child process and returns its exit status and stderr.
std::pair<int, std::string> InChild(void (*body)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // EndProcessAfterPanic writes to descriptor 2 directly, so redirecting the logger alone would
    // miss its text.
    dup2(fds[1], 2);
    close(fds[0]);
    SetOutputFdForTest(2);
    body();
    // Reached only if the body returns; status 0 then fails tests that expect 1 or 2.
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits after draining the pipe, so a child with much output cannot block on a full pipe while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(LoggerTest, PanicEndsWithStatusTwoEvenWhenDropped) {
  auto [written_status, written] = InChild([] {
    SetLevel(0);
    LOG_PANIC("boom {}", 1);
  });
  EXPECT_EQ(written_status, 2);
  EXPECT_NE(written.find("\tPANIC\t"), std::string::npos) << written;
  EXPECT_NE(written.find("boom 1"), std::string::npos);

  auto [dropped_status, dropped] = InChild([] {
    // Panic is 4, below 5, so the entry is dropped; the plain "panic: quiet" text has no tabbed
    // PANIC field.
    SetLevel(5);
    LOG_PANIC("quiet");
  });
  EXPECT_EQ(dropped_status, 2);
  EXPECT_EQ(dropped.find("\tPANIC\t"), std::string::npos) << dropped;
}

TEST(LoggerTest, DPanicAndFatalEndTheProcess) {
  auto [dpanic_status, d] = InChild([] {
    SetLevel(0);
    Write(Level::kDPanic, __FILE__, __LINE__, "dp");
  });
  EXPECT_EQ(dpanic_status, 2);
  auto [fatal_status, f] = InChild([] {
    SetLevel(0);
    Write(Level::kFatal, __FILE__, __LINE__, "fatal");
  });
  EXPECT_EQ(fatal_status, 1);
}

TEST(ConsoleLoggerTest, LevelsAndLayout) {
  // Level -1 is the telling case: debug needs exactly 0, so it is dropped although info passes.
  struct {
    std::optional<int8_t> level;
    bool debug, info, error;
  } cases[] = {
      {0, true, true, true},
      {1, false, true, true},
      {2, false, false, true},
      {-1, false, true, true},
      {std::nullopt, true, true, true},  // rivet's logger has no level
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    DefaultLogger logger(c.level, fds[1]);
    logger.Debugf("d {}", 1);
    logger.Infof("i");
    logger.Errorf("e");
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(out.find("[DEBUG] d 1\n") != std::string::npos, c.debug) << out;
    EXPECT_EQ(out.find("[INFO] i\n") != std::string::npos, c.info) << out;
    EXPECT_EQ(out.find("[ERROR] e\n") != std::string::npos, c.error) << out;
    std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[)");
    EXPECT_TRUE(std::regex_search(out, prefix)) << out;
  }
}

}  // namespace
}  // namespace rampart::logging
