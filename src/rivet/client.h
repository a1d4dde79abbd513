// rivet client: one TCP connection to a rivet server on which any number of
// threads make calls at once. Calls are matched to replies by the header's
// Seq; a reader thread delivers replies as they arrive, in any order.
//
//   ASSIGN_OR_RETURN(auto client, rivet::Client::Dial("127.0.0.1:9000"));
//   pb::ReplyIPDisable reply;
//   Status s = client->Call("rampart", "IPDisable", request, &reply);
//
// Thread-safe. Destroying the client closes the connection and fails calls
// still waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/result.h"
#include "base/status.h"
#include "rivet/message.h"
#include "rivet/proto_message.h"
#include "rivet/transporter.h"

namespace rampart::rivet {

inline constexpr std::string_view kErrCallTimedOut = "rivet.client: call timed out";
inline constexpr std::string_view kErrConnectionLost = "rivet.client: connection lost";

struct CallOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Extra metadata pairs for the request header.
  std::map<std::string, std::string> meta;
};

class Client {
 public:
  // Connects to `addr` ("host:port") over TCP. Fails with the transport's error.
  static Result<std::unique_ptr<Client>> Dial(const std::string& addr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` (its Seq is replaced by the client's) and waits for the
  // reply with the same Seq. Errors: kErrCallTimedOut (kDeadlineExceeded),
  // kErrConnectionLost: <cause> (kUnavailable), or a write failure. An error
  // reply is returned as a message like any other.
  Result<MessagePtr> RoundTrip(Message& request, std::chrono::milliseconds timeout);

  // Calls `method` of `service`: encodes `req`, waits, decodes the reply body
  // into `rep` (may be null to skip). An error reply (status 1) becomes a
  // kInternal Status whose message is the reply's error text exactly; a body
  // that does not decode gives the codec's error.
  Status Call(const std::string& service, const std::string& method, const ProtoMessage& req,
              ProtoMessage* rep, const CallOptions& options = {});
  // Sends a call with "rivet_ignore_reply" set and does not wait.
  Status CallIgnoreReply(const std::string& service, const std::string& method,
                         const ProtoMessage& req, const CallOptions& options = {});
  // A heartbeat round trip (type 9); OK when the echo arrived.
  Status Heartbeat(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Closes the connection; waiting calls fail. Idempotent.
  void Close();

 private:
  struct Pending;
  explicit Client(std::unique_ptr<Transporter> tr);
  void ReadLoop();
  Status Send(const Message& m);
  void FailAll(const Status& cause);

  std::unique_ptr<Transporter> tr_;
  std::atomic<uint64_t> next_seq_{1};
  base::Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_ GUARDED_BY(mu_);
  Status broken_ GUARDED_BY(mu_);
  std::thread reader_;  // Last: joined first on destruction.
};

}  // namespace rampart::rivet
