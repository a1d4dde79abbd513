// The server against a peer that shares none of our code: a Python client
// whose headers and bodies come from Google's protobuf runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "rivet/server_test_util.h"
#include "testing/shell.h"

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

  using ::rampart::testing::SourcePath;
  const ::rampart::testing::CommandResult client = ::rampart::testing::RunShell(
      "/usr/bin/python3 " + SourcePath("src/rivet/server_blackbox_client.py") + " " + SourcePath(".") + " " + addr_);
  EXPECT_EQ(client.exit_code, 0) << client.output;
}

}  // namespace
}  // namespace rampart::rivet
