// The server against a peer that shares none of our code: a Python client
// whose headers and bodies come from Google's protobuf runtime.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rivet/server_test_util.h"

namespace rampart::rivet {
namespace {

using testing::TextMsg;

class BlackBoxTest : public testing::ServerFixture {};

TEST_F(BlackBoxTest, PythonPeerWithGeneratedClasses) {
  // TextMsg's field 1 is the IP field of pb.IPDisable on the Python side.
  Receiver r;
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "Echo",
      [](const RequestContext&, const TextMsg& req, TextMsg* rep) {
        rep->text = req.text;
        return Status::Ok();
      },
      Blocking::kNonBlocking));
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "Slow",
      [](const RequestContext&, const TextMsg& req, TextMsg* rep) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        rep->text = req.text;
        return Status::Ok();
      },
      Blocking::kMayBlock));
  r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
      "Fail",
      [](const RequestContext&, const TextMsg& req, TextMsg*) {
        return Status::Internal("failed: " + req.text);
      },
      Blocking::kNonBlocking));
  Start(std::move(r));

  const char* src = std::getenv("RAMPART_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::string cmd = std::string("/usr/bin/python3 ") + src + "/src/rivet/server_blackbox_client.py " +
                    src + " " + addr_ + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

}  // namespace
}  // namespace rampart::rivet
