// rampartctl as operators run it: the built executable against a rivet
// server on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "pb/pb.h"
#include "rivet/server_test_util.h"

namespace rampart::ctl {
namespace {

struct CtlRun {
  int status;
  std::string output;  // stdout and stderr together.
};

CtlRun RunCtl(const std::string& args) {
  std::string cmd = std::string(RAMPARTCTL_PATH) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class RampartctlTest : public rivet::testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    rivet::Receiver r;
    r.methods.push_back(rivet::MakeMethod<pb::IPDisable, pb::ReplyIPDisable>(
        "IPDisable",
        [](const rivet::RequestContext&, const pb::IPDisable& req, pb::ReplyIPDisable* rep) {
          if (req.GetIP() == "10.9.9.9") {
            rep->SetStatus(-1);
            rep->SetMsg("query failed");
            return Status::Unavailable("log service: 503 \"busy\"");
          }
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
    CtlRun r = RunCtl(c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    if (!c.output.empty() && c.output.back() == '*') {
      EXPECT_EQ(r.output.substr(0, c.output.size() - 1), c.output.substr(0, c.output.size() - 1));
    } else {
      EXPECT_EQ(r.output, c.output);
    }
  }
}

TEST_F(RampartctlTest, NoServerMeansExitTwo) {
  std::string addr = addr_;
  Stop();  // Closes the listener; nothing listens on the port any more.
  CtlRun r = RunCtl("ping " + addr);
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_EQ(r.output.rfind("cannot connect to " + addr + ": ", 0), 0u) << r.output;
}

}  // namespace
}  // namespace rampart::ctl
