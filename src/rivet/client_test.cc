// The client against a real server: time-outs, late replies, lost connections.
#include "rivet/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "rivet/server_test_util.h"
#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {
namespace {

using testing::TextMsg;
using namespace std::chrono_literals;

// Starts a server with a "Sleep" method that waits for the number of milliseconds in the request
// and then echoes the text. The tests thereby choose when a reply comes and can tell which call it
// belongs to.
class ClientTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Receiver r;
    r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
        "Sleep",
        [](const RequestContext&, const TextMsg& req, TextMsg* rep) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(req.text)));
          rep->text = req.text;
          return Status::Ok();
        },
        Blocking::kMayBlock));
    Start(std::move(r));
  }
};

TEST_F(ClientTest, TimedOutCallLeavesTheConnectionUsable) {
  auto client = Connect();
  CallOptions quick;
  // Far below the 400 ms that the handler sleeps, so the time-out is certain to come first.
  quick.timeout = 50ms;
  TextMsg rep;
  Status s = client->Call("svc", "Sleep", TextMsg("400"), &rep, quick);
  EXPECT_EQ(s.code(), StatusCode::kDeadlineExceeded);
  EXPECT_EQ(s.message(), "rivet.client: call timed out");
  // The late reply is dropped; a later call gets its own reply.
  ASSERT_TRUE(client->Call("svc", "Sleep", TextMsg("1"), &rep).ok());
  EXPECT_EQ(rep.text, "1");
  // Waits past the 400 ms of the first call, so its late reply reaches the reader while no call is
  // pending. The last call then shows that the reader went on afterwards.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client->Call("svc", "Sleep", TextMsg("2"), &rep).ok());
  EXPECT_EQ(rep.text, "2");
}

TEST_F(ClientTest, ConcurrentCallsAreMatchedBySeq) {
  auto client = Connect();
  // Slower calls first: replies come back in another order than sent.
  std::vector<std::future<std::string>> calls;
  // launch::async gives each call its own thread; deferred calls would run one after another in
  // get() and never overlap.
  for (int ms : {300, 200, 100, 0}) {
    calls.push_back(std::async(std::launch::async, [&client, ms] {
      TextMsg rep;
      Status s = client->Call("svc", "Sleep", TextMsg(std::to_string(ms)), &rep);
      // On failure the error text is returned, so the comparison below prints it.
      return s.ok() ? rep.text : s.message();
    }));
  }
  int i = 0;
  // Each call must get its own number back; replies paired by order of arrival would be swapped
  // here.
  for (int ms : {300, 200, 100, 0}) EXPECT_EQ(calls[i++].get(), std::to_string(ms));
}

TEST(ClientLostTest, WaitingCallsFailWhenThePeerCloses) {
  // A listener that takes the connection, reads the call and closes.
  ServerSocket listener;
  // Port 0 lets the system choose a free port, which Addr() reports. Listening starts before the
  // peer thread, so Dial can connect even if Accept has not been reached yet.
  ASSERT_TRUE(listener.Listen("tcp", "127.0.0.1:0").ok());
  std::thread peer([&] {
    auto conn = listener.Accept();
    ASSERT_TRUE(conn.has_value());
    // The read waits for the request, and a call is registered before it is sent, so the close
    // meets a call that is already waiting.
    char buf[64];
    (void)(*conn)->Read(std::span<char>(buf, sizeof(buf)));
    (void)(*conn)->Close();
  });
  auto client = Client::Dial(listener.Addr());
  ASSERT_TRUE(client.has_value());
  // The long limit keeps a time-out out of the way: the failure has to come from the closed
  // connection.
  Status s = (*client)->Heartbeat(20s);
  EXPECT_EQ(s.code(), StatusCode::kUnavailable);
  // rfind from position 0 tests for the prefix; the cause after it depends on how the read failed.
  EXPECT_EQ(s.message().rfind("rivet.client: connection lost: ", 0), 0u) << s.message();
  EXPECT_EQ((*client)->Heartbeat(1s).code(), StatusCode::kUnavailable);  // Stays broken.
  peer.join();
}

}  // namespace
}  // namespace rampart::rivet
