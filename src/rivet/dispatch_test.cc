// Request dispatch through a real server on loopback: every message type,
// the lookup and decoding failures, ignore-reply, metadata in the context and
// Register's whole-receiver failures.
#include "rivet/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rivet/message_pool.h"
#include "rivet/server_test_util.h"

namespace rampart::rivet {
namespace {

using testing::TextMsg;
using namespace std::chrono_literals;

class DispatchTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Receiver r;
    r.methods.push_back(MakeMethod<TextMsg, TextMsg>(
        "Echo",
        [this](const RequestContext& ctx, const TextMsg& req, TextMsg* rep) {
          calls_++;
          {
            std::lock_guard lock(mu_);
            last_meta_ = ctx.GetMetaData() ? *ctx.GetMetaData() : MetaData{{"<none>", ""}};
          }
          if (req.text == "fail") {
            rep->text = "partial";
            return Status::Internal("method failed");
          }
          rep->text = req.text;
          return Status::Ok();
        },
        Blocking::kNonBlocking));
    r.methods.push_back(MakeMethod<TextMsg, EmptyReply>(
        "Nothing", [](const RequestContext&, const TextMsg&, EmptyReply*) { return Status::Ok(); },
        Blocking::kMayBlock));
    Start(std::move(r));
    client_ = Connect();
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    client_.reset();  // its connection's reader ends before the fixture's checks
    ServerFixture::TearDown();
  }

  // Sends a message with the given header fields and body; returns the reply.
  MessagePtr Send(uint32_t type, const std::string& service, const std::string& method,
                  const std::string& body = "", const std::string& error = "") {
    MessagePtr m = GetMessage();
    m->SetType(type);
    m->SetService(service);
    m->SetMethod(method);
    m->SetError(error);
    m->SetData(body);
    Result<MessagePtr> r = client_->RoundTrip(*m, 20s);
    // The streamed part is evaluated only when the expectation fails, so error() is not touched on
    // a good result. A failed round trip returns null, which callers must check before use.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? std::move(*r) : nullptr;
  }

  std::atomic<int> calls_{0};
  std::mutex mu_;
  MetaData last_meta_;
  std::unique_ptr<Client> client_;
};

TEST_F(DispatchTest, ErrorRepliesCarryTextStatusOneTypeTwelveAndNoBody) {
  struct Case {
    uint32_t type;
    std::string service, method, body, error, want;
  };
  // Key 0A announces a length-delimited field 1 of five bytes, but one byte follows. The length 3
  // is given explicitly, so the string does not depend on a terminator.
  const std::string bad_body("\x0A\x05\x41", 3);
  const std::vector<Case> cases = {
      {kMessageTypeRequest, "other", "Echo", "", "", "can not find service: other"},
      {kMessageTypeRequest, "svc", "echo", "", "", "can not find method: echo"},
      {kMessageTypeRequest, "svc", "Missing", "", "", "can not find method: Missing"},
      {kMessageTypeRequest, "svc", "Echo", bad_body, "", "can not decode request"},
      {kMessageTypeRequest, "svc", "Echo", TextMsg("fail").Marshal(), "", "method failed"},
      {kMessageTypeFilterError, "nobody", "", "", "boom", "boom"},
  };
  // The "echo" case shows that method lookup is case-sensitive. The filter-error case names a
  // service that does not exist and still gets "boom", as its text is answered before any lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    MessagePtr r = Send(c.type, c.service, c.method, c.body, c.error);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetType(), 12u);  // a response, as peers read it
    EXPECT_EQ(r->GetStatus(), 1u);  // an error
    EXPECT_EQ(r->GetError(), c.want);
    EXPECT_EQ(r->Data(), "");
    EXPECT_THAT(logger_->Messages(),
                ::testing::Contains("rivet.server.writeErrorResponse: server.requestHandle: " + c.want));
  }
}

TEST_F(DispatchTest, CallsOfEveryNonSpecialTypeAreServed) {
  // Only 9 and 10 have branches of their own in RequestHandle; these values fall through to the
  // call, even 12, the type of a response. The reply has type 12 whatever the request carried.
  for (uint32_t type : {0u, 1u, 8u, 11u, 12u, 99u}) {
    SCOPED_TRACE(type);
    MessagePtr r = Send(type, "svc", "Echo", TextMsg("hi").Marshal());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetType(), kMessageTypeResponse);
    EXPECT_EQ(r->GetStatus(), kStatusOK);
    EXPECT_EQ(r->GetError(), "");
    TextMsg rep;
    ASSERT_TRUE(rep.Unmarshal(r->Data()).ok());
    EXPECT_EQ(rep.text, "hi");
  }
}

TEST_F(DispatchTest, EmptyBodyCallsWithDefaultsAndDummyReplyHasEmptyBody) {
  MessagePtr r = Send(kMessageTypeRequest, "svc", "Echo", "");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetStatus(), kStatusOK);
  EXPECT_EQ(r->Data(), "");  // Echo of an empty text encodes to nothing.
  r = Send(kMessageTypeRequest, "svc", "Nothing", TextMsg("x").Marshal());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetStatus(), kStatusOK);
  EXPECT_EQ(r->GetType(), kMessageTypeResponse);
  EXPECT_EQ(r->Data(), "");
}

// Service, error and status come back as sent, but the body does not. The empty log shows that no
// error reply was written for the unknown service.
TEST_F(DispatchTest, HeartbeatIsEchoedWithoutServiceLookup) {
  MessagePtr m = GetMessage();
  m->SetType(kMessageTypeHeartbeat);
  m->SetService("unknown");
  m->SetError("kept");
  m->SetStatus(7);
  m->SetData("body");
  auto r = client_->RoundTrip(*m, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetType(), kMessageTypeHeartbeat);
  EXPECT_EQ((*r)->GetSeq(), m->GetSeq());
  EXPECT_EQ((*r)->GetService(), "unknown");
  EXPECT_EQ((*r)->GetError(), "kept");
  EXPECT_EQ((*r)->GetStatus(), 7u);
  EXPECT_EQ((*r)->Data(), "");
  EXPECT_TRUE(logger_->Messages().empty());
}

TEST_F(DispatchTest, IgnoreReplyRunsTheMethodButSendsNothingAfterIt) {
  CallOptions opt;
  ASSERT_TRUE(client_->CallIgnoreReply("svc", "Echo", TextMsg("fail"), opt).ok());
  ASSERT_TRUE(client_->CallIgnoreReply("svc", "Echo", TextMsg("ok"), opt).ok());
  // A heartbeat behind them on the same connection: its echo is the next reply.
  ASSERT_TRUE(client_->Heartbeat(20s).ok());
  // No waiting is needed: Echo is non-blocking, so both calls run on the connection's reader
  // thread ahead of the heartbeat behind them, and its echo means that they are done.
  EXPECT_EQ(calls_.load(), 2);
  // Failures before the call are still answered.
  MessagePtr m = GetMessage();
  m->SetType(kMessageTypeRequest);
  m->SetService("svc");
  m->SetMethod("Nope");
  // The key is set by hand so that RoundTrip still waits for a reply. The lookup fails before the
  // ignore-reply check is reached, so the error text does arrive.
  m->SetMeta("rivet_ignore_reply", "");
  auto r = client_->RoundTrip(*m, 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->GetError(), "can not find method: Nope");
}

TEST_F(DispatchTest, MetadataReachesTheMethodThroughTheContext) {
  CallOptions opt;
  opt.meta = {{"a", "b"}};
  TextMsg rep;
  ASSERT_TRUE(client_->Call("svc", "Echo", TextMsg("x"), &rep, opt).ok());
  {
    // The lock must be released before the next Call, because Echo takes mu_ on the server side
    // and would otherwise wait for this thread while it waits for the reply.
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_meta_, (MetaData{{"a", "b"}}));
  }
  ASSERT_TRUE(client_->Call("svc", "Echo", TextMsg("x"), &rep).ok());
  std::lock_guard lock(mu_);
  // The second call carries no metadata, so the handler gets the plain context and stores the
  // marker instead of the pair left by the first call.
  EXPECT_EQ(last_meta_, (MetaData{{"<none>", ""}}));
}

// Echo has written "partial" into its reply by the time it fails. RequestHandle returns through
// the error path before encoding, so the client's reply keeps its default text.
TEST_F(DispatchTest, MethodErrorIsSentAloneAndClientSeesItsText) {
  TextMsg rep;
  Status s = client_->Call("svc", "Echo", TextMsg("fail"), &rep);
  EXPECT_EQ(s.message(), "method failed");
  EXPECT_EQ(rep.text, "");  // What the method put into its reply is not sent.
}

TEST_F(DispatchTest, SecondRegisterFailsAndFirstStaysInForce) {
  Receiver other;
  other.methods.push_back(MakeMethod<TextMsg, EmptyReply>(
      "Other", [](const RequestContext&, const TextMsg&, EmptyReply*) { return Status::Ok(); },
      Blocking::kNonBlocking));
  // The service name is the server's own, so a receiver with entirely different methods still
  // collides. Register returns before publishing, which leaves the first table in use.
  EXPECT_EQ(server_->Register(std::move(other), {}).message(),
            "rivet.server.Register: service already defined: svc");
  TextMsg rep;
  EXPECT_TRUE(client_->Call("svc", "Echo", TextMsg("still"), &rep).ok());
  EXPECT_EQ(rep.text, "still");
}

// Needs no client or running server, since Register decides this from the receiver alone. A list
// of unexported names and an empty list both leave no methods after filtering and so give the same
// message, which names the server.
TEST(RegisterTest, ReceiverWithoutExportedMethodsIsRefused) {
  auto server = NewServer("lonely", std::nullopt);
  ASSERT_TRUE(server.has_value());
  Receiver none;
  none.methods.push_back(MakeMethod<testing::TextMsg, EmptyReply>(
      "lowercase", [](const RequestContext&, const testing::TextMsg&, EmptyReply*) {
        return Status::Ok();
      },
      Blocking::kNonBlocking));
  EXPECT_EQ((*server)->Register(std::move(none), {}).message(),
            "rivet.server.Register: type lonely has no exported methods of suitable type");
  EXPECT_EQ((*server)->Register(Receiver{}, {}).message(),
            "rivet.server.Register: type lonely has no exported methods of suitable type");
}

}  // namespace
}  // namespace rampart::rivet
