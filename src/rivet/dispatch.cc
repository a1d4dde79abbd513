// Request dispatch: the service table, the plain request handler and the
// writing of replies.
#include "rivet/dispatch.h"

#include <cctype>
#include <utility>

#include "base/mutex.h"
#include "rivet/server_conn.h"
#include "rivet/server_errors.h"
#include "rivet/server_impl.h"
#include "rivet/settings.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {
namespace {

// Only methods whose names begin with an upper-case letter are offered.
bool IsExportedName(const std::string& name) {
  // The cast matters because isupper is undefined for negative char values other than EOF. An
  // empty name counts as not exported.
  return !name.empty() && std::isupper(static_cast<unsigned char>(name[0]));
}

}  // namespace

Status ServerImpl::Register(Receiver receiver,
                            const std::map<std::string, std::string>& /*meta_data*/) {
  auto service = std::make_shared<Service>();
  service->name = info_.name;
  for (MethodDescriptor& m : receiver.methods) {
    if (!IsExportedName(m.name())) continue;
    std::string name = m.name();
    service->methods.insert_or_assign(std::move(name), std::move(m));
  }
  if (service->methods.empty()) {
    // Registration by reference or by value makes no difference here, so the
    // "pass a pointer" hint never applies.
    return Status::InvalidArgument(std::string(kErrNoSuitableMethodsPrefix) + service->name +
                                   std::string(kErrNoSuitableMethodsSuffix));
  }
  base::MutexLock lock(services_mu_);
  const ServiceTable& current = *services_.load(std::memory_order_acquire);
  if (current.count(service->name) != 0) {
    return Status::AlreadyExists(std::string(kErrServiceAlreadyDefined) + service->name);
  }
  ServiceTable next = current;
  next.emplace(service->name, std::move(service));
  PublishServices(std::move(next));
  return Status::Ok();
}

// Readers take no lock, so a published table is not changed; each change is a new table, and the
// older ones stay in service_tables_ for threads that still use them. The release store pairs with
// the acquire load in FindService, so a reader that sees the pointer also sees the finished table.
// The push_back has no lock of its own; Register holds services_mu_ around the call.
void ServerImpl::PublishServices(ServiceTable table) {
  service_tables_.push_back(std::make_unique<const ServiceTable>(std::move(table)));
  services_.store(service_tables_.back().get(), std::memory_order_release);
}

// Dereferences the loaded pointer unchecked, so a table must be published before the first lookup.
// The result stays valid as long as its table is kept in service_tables_.
const Service* ServerImpl::FindService(const std::string& name) const {
  const ServiceTable& table = *services_.load(std::memory_order_acquire);
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second.get();
}

// Follows the same type checks and lookups as RequestHandle. Whatever ends there without a method
// call, such as a heartbeat or an unknown service or method, counts as not blocking because it
// costs just a short reply.
bool ServerImpl::MayBlock(const Message& request) const {
  uint32_t type = request.GetType();
  if (type == kMessageTypeHeartbeat || type == kMessageTypeFilterError) return false;
  const Service* service = FindService(request.GetService());
  if (!service) return false;
  auto it = service->methods.find(request.GetMethod());
  return it != service->methods.end() && it->second.blocking() == Blocking::kMayBlock;
}

// Changes only type, status, error and data of the response, so whatever else ties it to the
// request, such as the sequence number, must be in it on entry. Each failing step writes its own
// error reply and returns.
void ServerImpl::RequestHandle(const RequestContext& ctx, Message& request, Message& response,
                               Transporter& tr) {
  switch (request.GetType()) {
    case kMessageTypeHeartbeat:
      // Echo of the request header with type 9; no service is looked up.
      response.SetType(kMessageTypeHeartbeat);
      WriteMessage(tr, response);
      return;
    case kMessageTypeFilterError:
      WriteErrorResponse(tr, response, request.GetError());
      return;
    default:
      break;
  }

  const Service* service = FindService(request.GetService());
  if (!service) {
    WriteErrorResponse(tr, response, std::string(kErrCanNotFindService) + request.GetService());
    return;
  }
  auto it = service->methods.find(request.GetMethod());
  if (it == service->methods.end()) {
    WriteErrorResponse(tr, response, std::string(kErrCanNotFindMethod) + request.GetMethod());
    return;
  }
  const MethodDescriptor& method = it->second;

  std::unique_ptr<ProtoMessage> reply = method.NewReply();
  std::unique_ptr<ProtoMessage> req = method.NewRequest();
  if (!codec_.Decode(request.Data(), *req).ok()) {
    // The codec's own text is neither sent nor logged.
    WriteErrorResponse(tr, response, kErrCanNotDecodeRequest);
    return;
  }

  const MetaDataPtr& meta = request.GetMetaData();
  Status result = (meta && !meta->empty()) ? method.Call(SetMetaData(ctx, meta), *req, reply.get())
                                           : method.Call(ctx, *req, reply.get());

  // Comes after the call on purpose: lookup and decode failures above are still answered, while an
  // error from the method itself ends here with neither a reply nor a log line.
  if (request.HasMeta(kIgnoreReplyMetaKey)) return;
  if (!result.ok()) {
    WriteErrorResponse(tr, response, result.message());
    return;
  }
  // For a dummy reply the pointer is null, so Encode must not be reached; the response data is
  // left as it came in.
  if (!method.is_dummy_reply()) {
    Result<std::string> body = codec_.Encode(*reply);
    if (!body.has_value()) {
      WriteErrorResponse(tr, response, body.error().message());
      return;
    }
    response.Data() = std::move(*body);
  }
  response.SetStatus(kStatusOK);
  WriteMessage(tr, response);
}

void ServerImpl::WriteErrorResponse(Transporter& tr, Message& response, std::string_view text) {
  GetLogger()->Errorf(RIVET_LOG_ERROR_RESPONSE, text);
  response.SetError(text);
  response.SetStatus(kStatusError);
  response.Data().clear();
  WriteMessage(tr, response);
}

void ServerImpl::WriteMessage(Transporter& tr, const Message& msg) {
  // The reader's own replies are framed straight into its pending replies.
  if (auto* conn = dynamic_cast<ServerConn*>(&tr)) {
    Status encoded;
    if (conn->AppendOnReader([&](Buffer& b) { return TcpProtocol::Instance().EncodeMessage(msg, b); },
                             &encoded)) {
      if (!encoded.ok()) GetLogger()->Errorf(RIVET_LOG_ENCODE_FAILED, encoded.message());
      return;
    }
  }
  BufferPtr buf = bufferpool::Get();
  Status encoded = TcpProtocol::Instance().EncodeMessage(msg, *buf);
  if (!encoded.ok()) {
    bufferpool::Put(std::move(buf));
    GetLogger()->Errorf(RIVET_LOG_ENCODE_FAILED, encoded.message());
    return;
  }
  Result<size_t> written = tr.Write(buf->Bytes());
  bufferpool::Put(std::move(buf));
  if (!written.has_value()) {
    auto* conn = dynamic_cast<ServerConn*>(&tr);
    if (conn == nullptr || !conn->EndedByServer()) {  // Close ended it: nothing to say
      GetLogger()->Errorf(RIVET_LOG_WRITE_FAILED, written.error().message());
    }
  }
}

}  // namespace rampart::rivet
