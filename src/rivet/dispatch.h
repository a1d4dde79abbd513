// Request dispatch: how a receiver presents its methods to a server, the
// message types and statuses of the wire, and the plain request handler.
//
// C++ has no reflection, so a receiver is a table of method descriptors made
// by MakeMethod. The descriptor's types enforce the method contract: a method
// takes the request context, its request (a ProtoMessage) and a pointer to a
// reply value that the framework owns (a ProtoMessage, or EmptyReply for a
// method whose reply is never sent as a body), and returns one Status. A
// method that does not fit this shape does not compile, so the only
// registration failures left are those of the receiver as a whole.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/status.h"
#include "rivet/proto_message.h"
#include "rivet/server_context.h"

namespace rampart::rivet {

// Values of a header's Type field.
inline constexpr uint32_t kMessageTypeUnknown = 0;  // Treated as a call.
// 1 ... 8 are reserved and treated as calls.
inline constexpr uint32_t kMessageTypeHeartbeat = 9;     // Echoed back with type 9.
inline constexpr uint32_t kMessageTypeFilterError = 10;  // Answered with its Error text.
inline constexpr uint32_t kMessageTypeRequest = 11;      // A call.
inline constexpr uint32_t kMessageTypeResponse = 12;     // Every reply made from a request.
// Values of a reply header's Status field.
inline constexpr uint32_t kStatusOK = 0;
inline constexpr uint32_t kStatusError = 1;

// The reply type of a method that answers with an empty body.
struct EmptyReply {};

// Where a method runs. kNonBlocking: on the connection's reader thread,
// without a hand-off (heartbeats and cheap methods). kMayBlock: on the
// blocking-work pool, so that a slow call never holds up the connection's
// other requests.
enum class Blocking { kNonBlocking, kMayBlock };

template <class T>
concept RequestMessage = std::derived_from<T, ProtoMessage> && std::default_initializable<T>;
template <class T>
concept ReplyMessage = std::same_as<T, EmptyReply> || RequestMessage<T>;

// One callable method, type-erased. Copyable; calls are thread-safe as far as
// the method itself is.
class MethodDescriptor {
 public:
  const std::string& name() const { return name_; }
  Blocking blocking() const { return blocking_; }
  // True when the reply type is EmptyReply: its reply is never encoded.
  bool is_dummy_reply() const { return !new_reply_; }

  std::unique_ptr<ProtoMessage> NewRequest() const { return new_request_(); }
  // Null for a dummy reply.
  std::unique_ptr<ProtoMessage> NewReply() const { return new_reply_ ? new_reply_() : nullptr; }
  // Calls the method. `request` and `reply` come from NewRequest/NewReply of
  // this descriptor (`reply` null for a dummy reply).
  Status Call(const RequestContext& ctx, const ProtoMessage& request, ProtoMessage* reply) const {
    return call_(ctx, request, reply);
  }

 private:
  template <RequestMessage Req, ReplyMessage Rep, class F>
  friend MethodDescriptor MakeMethod(std::string name, F fn, Blocking blocking);

  std::string name_;
  Blocking blocking_ = Blocking::kNonBlocking;
  std::function<std::unique_ptr<ProtoMessage>()> new_request_;
  std::function<std::unique_ptr<ProtoMessage>()> new_reply_;
  std::function<Status(const RequestContext&, const ProtoMessage&, ProtoMessage*)> call_;
};

// A method from a callable `fn(const RequestContext&, const Req&, Rep*) -> Status`.
// Whatever `fn` captures must be safe to use from concurrent calls.
template <RequestMessage Req, ReplyMessage Rep, class F>
MethodDescriptor MakeMethod(std::string name, F fn, Blocking blocking) {
  static_assert(std::is_invocable_r_v<Status, F&, const RequestContext&, const Req&, Rep*>,
                "a method is Status(const RequestContext&, const Req&, Rep*)");
  MethodDescriptor m;
  m.name_ = std::move(name);
  m.blocking_ = blocking;
  m.new_request_ = [] { return std::unique_ptr<ProtoMessage>(std::make_unique<Req>()); };
  if constexpr (std::same_as<Rep, EmptyReply>) {
    m.call_ = [fn = std::move(fn)](const RequestContext& ctx, const ProtoMessage& req,
                                   ProtoMessage*) mutable {
      EmptyReply empty;
      return fn(ctx, static_cast<const Req&>(req), &empty);
    };
  } else {
    m.new_reply_ = [] { return std::unique_ptr<ProtoMessage>(std::make_unique<Rep>()); };
    m.call_ = [fn = std::move(fn)](const RequestContext& ctx, const ProtoMessage& req,
                                   ProtoMessage* rep) mutable {
      return fn(ctx, static_cast<const Req&>(req), static_cast<Rep*>(rep));
    };
  }
  return m;
}

// A method from a member function of a shared receiver object, which the
// descriptor keeps alive.
template <class T, RequestMessage Req, ReplyMessage Rep>
MethodDescriptor MakeMethod(std::string name, std::shared_ptr<T> receiver,
                            Status (T::*fn)(const RequestContext&, const Req&, Rep*),
                            Blocking blocking) {
  return MakeMethod<Req, Rep>(
      std::move(name),
      [receiver = std::move(receiver), fn](const RequestContext& ctx, const Req& req, Rep* rep) {
        return ((*receiver).*fn)(ctx, req, rep);
      },
      blocking);
}
template <class T, RequestMessage Req, ReplyMessage Rep>
MethodDescriptor MakeMethod(std::string name, std::shared_ptr<T> receiver,
                            Status (T::*fn)(const RequestContext&, const Req&, Rep*) const,
                            Blocking blocking) {
  return MakeMethod<Req, Rep>(
      std::move(name),
      [receiver = std::move(receiver), fn](const RequestContext& ctx, const Req& req, Rep* rep) {
        return ((*receiver).*fn)(ctx, req, rep);
      },
      blocking);
}

// What a server is given to serve: its methods. A server registers them under
// its own name; the receiver's type plays no part in it.
struct Receiver {
  std::vector<MethodDescriptor> methods;
};

}  // namespace rampart::rivet
