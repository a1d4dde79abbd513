// rampartctl as operators run it: the built executable against a rivet
// server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "pb/pb.h"
#include "rivet/server_test_util.h"
#include "testing/shell.h"

namespace rampart::ctl {
namespace {

// The arguments reach the shell as one string, so a case that needs spaces or shell characters
// inside a value must quote them itself.
testing::CommandResult RunCtl(const std::string& args) {
  return testing::RunShell(std::string(RAMPARTCTL_PATH) + " " + args);
}

class RampartctlTest : public rivet::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    rivet::Receiver r;
    r.methods.push_back(rivet::MakeMethod<pb::IPDisable, pb::ReplyIPDisable>(
        "IPDisable",
        [](const rivet::RequestContext& ctx, const pb::IPDisable& req, pb::ReplyIPDisable* rep) {
          if (req.GetIP() == "10.7.7.7") {  // answers with the metadata the call carried
            std::string seen;
            if (ctx.GetMetaData()) {
              // The space goes before each pair except the first, so two entries read "k1=v1
              // k2=v2". The order is the container's own; the token case below expects
              // authorization ahead of dry_run.
              for (const auto& [k, v] : *ctx.GetMetaData()) seen += (seen.empty() ? "" : " ") + k + "=" + v;
            }
            rep->SetMsg(seen);
            return Status::Ok();
          }
          if (req.GetIP() == "10.9.9.9") {
            // The reply is filled in besides the failing status. The expected output has just the
            // status text, so a command that printed "query failed" would fail the test.
            rep->SetStatus(-1);
            rep->SetMsg("query failed");
            return Status::Unavailable("log service: 503 \"busy\"");
          }
          // Echoing ext lets the test see that --ext reached the request.
          rep->SetMsg("successfully added 3 user to blacklist, ext=" + req.GetExt());
          return Status::Ok();
        },
        rivet::Blocking::kMayBlock));
    Start(std::move(r));
  }
};

TEST_F(RampartctlTest, PingAndIPDisable) {
  struct Case {
    std::string args;
    int status;
    std::string output;  // Exact, or a prefix when it ends in '*'.
  };
  // Covers the exit codes 0 (done), 1 (the server answered with an error) and 64 (bad command
  // line), and both spellings of an option, "--addr X" and "--addr=X".
  const std::vector<Case> cases = {
      {"ping " + addr_, 0, "heartbeat from " + addr_ + " in *"},
      {"ipdisable --addr " + addr_ + " --service svc --ext e1 10.0.0.1", 0,
       "status: 0\nmessage: successfully added 3 user to blacklist, ext=e1\n"},
      {"ipdisable --addr=" + addr_ + " --service=svc 10.9.9.9", 1,
       "error: log service: 503 \"busy\"\n"},
      {"ipdisable --addr " + addr_ + " --service other 10.0.0.1", 1,
       "error: can not find service: other\n"},
      {"ipdisable --addr " + addr_ + " 10.0.0.1", 64, "usage: rampartctl ipdisable*"},
      {"ipdisable --addr " + addr_ + " --service svc --bogus x 10.0.0.1", 64,
       "unknown option --bogus\n"},
      {"ping --timeout 0 " + addr_, 64, "--timeout wants a positive number*"},
      {"frobnicate", 64, "unknown command \"frobnicate\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::CommandResult r = RunCtl(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    if (!c.output.empty() && c.output.back() == '*') {
      // Drops the star and compares that many leading bytes, which leaves a varying tail such as
      // the heartbeat's time unchecked. An output shorter than the prefix is a mismatch, since
      // substr from 0 clamps and does not throw.
      EXPECT_EQ(r.output.substr(0, c.output.size() - 1), c.output.substr(0, c.output.size() - 1));
    } else {
      EXPECT_EQ(r.output, c.output);
    }
  }
}

TEST_F(RampartctlTest, TokenAndDryRunTravelAsMetadata) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/rampartctl-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Six bytes, line end included; the expected metadata is "Bearer tok-9", so the command has to
  // drop the newline.
  ASSERT_EQ(write(fd, "tok-9\n", 6), 6);
  close(fd);
  // Ends in a space so that the cases can append options and the address directly.
  const std::string call = "ipdisable --addr " + addr_ + " --service svc ";
  struct Case {
    std::string args;
    int status;
    std::string output;
  } cases[] = {
      {call + "10.7.7.7", 0, "status: 0\nmessage: \n"},
      {call + "--dry-run 10.7.7.7", 0, "status: 0\nmessage: dry_run=true\n"},
      {call + "--token-file " + path + " --dry-run 10.7.7.7", 0,
       "status: 0\nmessage: authorization=Bearer tok-9 dry_run=true\n"},
      {call + "--token-file /nonexistent/t 10.7.7.7", 64,
       "--token-file /nonexistent/t: cannot read a token from it\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testing::CommandResult r = RunCtl(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.output;
    EXPECT_EQ(r.output, c.output);
  }
  // The loop uses EXPECT, which does not return, so a failed case still gets here and the file is
  // removed.
  unlink(path);
}

TEST_F(RampartctlTest, NoServerMeansExitTwo) {
  // Copied before Stop, so the checks do not depend on what Stop leaves in addr_.
  std::string addr = addr_;
  Stop();  // Closes the listener; nothing listens on the port any more.
  testing::CommandResult r = RunCtl("ping " + addr);
  EXPECT_EQ(r.exit_code, 2) << r.output;
  // rfind from position 0 tests for a prefix; the system's reason after the colon is left open.
  EXPECT_EQ(r.output.rfind("cannot connect to " + addr + ": ", 0), 0u) << r.output;
}

}  // namespace
}  // namespace rampart::ctl
