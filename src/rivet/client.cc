#include "rivet/client.h"

#include <optional>
#include <utility>

#include "base/mutex.h"
#include "rivet/codec.h"
#include "rivet/dispatch.h"
#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/server_context.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {

struct Client::Pending {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<Result<MessagePtr>> outcome GUARDED_BY(mu);

  void Complete(Result<MessagePtr> r) {
    base::MutexLock lock(mu);
    if (!outcome) outcome.emplace(std::move(r));
    cv.SignalAll();
  }
};

Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr) {
  std::unique_ptr<Transporter> tr = NewTransporter();
  // The constructor starts the reader, so the Client is built after the connection is up.
  if (!tr) return Status::FailedPrecondition("transporter undefined");
  RETURN_IF_ERROR(tr->Dial("tcp", addr));
  return std::unique_ptr<Client>(new Client(std::move(tr)));
}

Client::Client(std::unique_ptr<Transporter> tr) : tr_(std::move(tr)) {
  // reader_ is declared last, so the lock and the map exist before the thread uses them.
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  // Close comes before join, since the reader may be blocked in a read that would not end by
  // itself.
  Close();
  if (reader_.joinable()) reader_.join();
}

void Client::Close() {
  (void)tr_->Close();  // Wakes the reader, which fails every waiting call.
}

void Client::ReadLoop() {
  while (true) {
    Result<MessagePtr> m = TcpProtocol::Instance().DecodeMessage(*tr_);
    if (!m.has_value()) {
      FailAll(Status::Unavailable(std::string(kErrConnectionLost) + ": " + m.error().message()));
      return;
    }
    std::shared_ptr<Pending> p;
    {
      base::MutexLock lock(mu_);
      auto it = pending_.find((*m)->GetSeq());
      if (it == pending_.end()) continue;  // Late reply of a timed-out call.
      p = std::move(it->second);
      pending_.erase(it);
    }
    p->Complete(std::move(*m));
  }
}

void Client::FailAll(const Status& cause) {
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> failed;
  {
    base::MutexLock lock(mu_);
    broken_ = cause;
    failed.swap(pending_);
  }
  for (auto& [seq, p] : failed) p->Complete(cause);
}

// Encodes into a pooled buffer and writes the message with one Write call. An encoding error sends
// nothing, and the buffer goes back to the pool either way.
Status Client::Send(const Message& m) {
  BufferPtr buf = bufferpool::Get();
  Status s = TcpProtocol::Instance().EncodeMessage(m, *buf);
  if (s.ok()) {
    Result<size_t> n = tr_->Write(buf->Bytes());
    if (!n.has_value()) s = n.error();
  }
  bufferpool::Put(std::move(buf));
  return s;
}

Result<MessagePtr> Client::RoundTrip(Message& request, std::chrono::milliseconds timeout) {
  uint64_t seq = next_seq_.fetch_add(1);
  request.SetSeq(seq);
  auto p = std::make_shared<Pending>();
  {
    base::MutexLock lock(mu_);
    if (!broken_.ok()) return broken_;
    pending_.emplace(seq, p);
  }
  Status sent = Send(request);
  if (!sent.ok()) {
    base::MutexLock lock(mu_);
    pending_.erase(seq);
    return sent;
  }
  const auto deadline = base::CondVar::Clock::now() + timeout;
  base::MutexLock lock(p->mu);
  while (!p->outcome.has_value() && p->cv.WaitUntil(p->mu, deadline)) {
  }
  if (!p->outcome.has_value()) {
    lock.Unlock();
    base::MutexLock map_lock(mu_);
    pending_.erase(seq);
    return Status::DeadlineExceeded(std::string(kErrCallTimedOut));
  }
  return std::move(*p->outcome);
}

namespace {

// Builds the request for Call and CallIgnoreReply, with the encoded body in Data. Seq is left to
// the sender.
Result<MessagePtr> MakeCall(const std::string& service, const std::string& method,
                            const ProtoMessage& req, const CallOptions& options) {
  MessagePtr m = GetMessage();
  m->SetService(service);
  m->SetMethod(method);
  m->SetType(kMessageTypeRequest);
  for (const auto& [k, v] : options.meta) m->SetMeta(k, v);
  ASSIGN_OR_RETURN(m->Data(), GetCodec().Encode(req));
  return m;
}

}  // namespace

Status Client::Call(const std::string& service, const std::string& method,
                    const ProtoMessage& req, ProtoMessage* rep, const CallOptions& options) {
  ASSIGN_OR_RETURN(MessagePtr m, MakeCall(service, method, req, options));
  Result<MessagePtr> reply = RoundTrip(*m, options.timeout);
  // The request can go back to the pool here, because the reply is a message of its own.
  PutMessage(std::move(m));
  if (!reply.has_value()) return reply.error();
  MessagePtr r = std::move(*reply);
  Status out;
  if (r->GetStatus() != kStatusOK) {
    out = Status::Internal(r->GetError());
  } else if (rep != nullptr) {
    out = GetCodec().Decode(r->Data(), *rep);
  }
  // Put back after decoding, which still reads the reply's body.
  PutMessage(std::move(r));
  return out;
}

Status Client::CallIgnoreReply(const std::string& service, const std::string& method,
                               const ProtoMessage& req, const CallOptions& options) {
  ASSIGN_OR_RETURN(MessagePtr m, MakeCall(service, method, req, options));
  m->SetMeta(kIgnoreReplyMetaKey, "");
  // Takes a Seq but registers no Pending, so ReadLoop drops a reply that comes all the same. OK
  // means that the write succeeded, not that the server ran the call.
  m->SetSeq(next_seq_.fetch_add(1));
  Status s = Send(*m);
  PutMessage(std::move(m));
  return s;
}

Status Client::Heartbeat(std::chrono::milliseconds timeout) {
  MessagePtr m = GetMessage();
  m->SetType(kMessageTypeHeartbeat);
  Result<MessagePtr> reply = RoundTrip(*m, timeout);
  PutMessage(std::move(m));
  if (!reply.has_value()) return reply.error();
  // The type is read first, since the message may not be used once it is back in the pool.
  uint32_t type = (*reply)->GetType();
  PutMessage(std::move(*reply));
  if (type != kMessageTypeHeartbeat) {
    return Status::Internal("rivet.client: heartbeat answered with type " + std::to_string(type));
  }
  return Status::Ok();
}

}  // namespace rampart::rivet
