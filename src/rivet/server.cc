#include "rivet/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/server_errors.h"
#include "rivet/server_impl.h"
#include "rivet/settings.h"
#include "net/local_ip.h"

namespace rampart::rivet {
namespace {

constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};

// A time span as the log lines show it: 5ms, 640ms, 1s.
std::string FormatDelay(std::chrono::milliseconds d) {
  // Whole seconds are shown as such: 1000 gives "1s", while 1500 stays "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Accept failures worth retrying: interrupted calls, descriptor exhaustion and
// connections that died while queued. The transport reports the system's
// error text, so they are recognised by it.
bool IsTemporaryAcceptError(const Status& s) {
  // Built once, on the first call. The match is by substring, so a message may carry more text
  // around the system's error.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    for (int e : {EINTR, EMFILE, ENFILE, EAGAIN, ETIMEDOUT, ECONNRESET, ECONNABORTED}) {
      v.emplace_back(std::strerror(e));
    }
    return v;
  }();
  for (const std::string& t : texts) {
    if (s.message().find(t) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

const Status& ErrShutdown() {
  // Allocated and never freed, so the reference stays valid even while other statics are destroyed
  // at exit.
  static const Status* err = new Status(StatusCode::kCancelled, std::string(kErrShutdownText));
  return *err;
}

Result<std::string> ResolveServeAddr(const std::string& addr, const std::string& local_ipv4) {
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    return Status::InvalidArgument(std::string(kErrServeAddrInvalid));
  }
  std::string host = addr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0") {
    return local_ipv4 + addr.substr(colon);
  }
  return addr;
}

Result<std::shared_ptr<Server>> NewServer(std::string name, std::optional<ServerOption> option) {
  std::unique_ptr<ServerTransporter> tr = NewServerTransporter();
  if (!tr) return Status::FailedPrecondition(std::string(kErrTransporterUndefined));
  // Frames are always the TCP frame protocol, and the codec setting always
  // holds one (the protobuf codec until replaced), so "protocol undefined"
  // and "codec undefined" cannot arise here.
  return std::shared_ptr<Server>(std::make_shared<ServerImpl>(
      std::move(name), std::move(option), GetCodec(), std::move(tr)));
}

ServerImpl::ServerImpl(std::string name, std::optional<ServerOption> option, const Codec& codec,
                       std::unique_ptr<ServerTransporter> tr)
    : option_(std::move(option)),
      max_frame_(std::min(option_.value_or(ServerOption{}).max_frame, kMaxFrameFormat)),
      codec_(codec),
      tr_(std::move(tr)) {
  info_.name = std::move(name);
  base::MutexLock lock(services_mu_);
  PublishServices({});
}

void ServerImpl::AddFilter(std::shared_ptr<ServerFilter> filter) {
  base::MutexLock lock(filters_mu_);
  filters_.push_back(std::move(filter));
}

ServerFilters ServerImpl::Filters() const {
  base::MutexLock lock(filters_mu_);
  return filters_;
}

Status ServerImpl::Serve(const std::string& network, const std::string& addr) {
  ASSIGN_OR_RETURN(std::string resolved, ResolveServeAddr(addr, net::GetLocalIPv4()));
  // Must be set before DoServe, which passes info_ to the registry.
  info_.addr = resolved;
  ServerFilters filters = Filters();
  // Set before DoServe accepts anything, so the handler is in place for the first connection.
  req_handler_ = WrapRequestHandler(
      filters, [this](const RequestContext& ctx, Message& req, Message& resp, Transporter& tr) {
        RequestHandle(ctx, req, resp, tr);
      });
  ServeFunc serve = WrapServe(filters, [this](const std::string& n, const std::string& a) {
    return DoServe(n, a);
  });
  return serve(network, resolved);
}

Status ServerImpl::DoServe(const std::string& network, const std::string& addr) {
  if (state_.IsClosing()) return Status::Ok();
  Status reg = GetRegistry()->Register(info_);
  if (!reg.ok()) return reg.Wrap(kErrRegisterService);
  RETURN_IF_ERROR(tr_->Listen(network, addr));

  // Never reset after a successful accept: a burst of failures later on
  // continues from the delay reached before.
  std::chrono::milliseconds delay{0};
  while (true) {
    if (state_.IsClosing()) return ErrShutdown();
    Result<std::unique_ptr<Transporter>> conn = tr_->Accept();
    if (conn.has_value()) {
      // An empty allow list lets every peer in. A refused peer is closed before on_refused is
      // told, and never gets a reader.
      if (option_ && !option_->allow.empty()) {
        const std::string peer = (*conn)->RemoteAddr();
        if (!option_->allow.AllowsPeer(peer)) {
          GetLogger()->Infof(RIVET_LOG_PEER_REFUSED, peer);
          (void)(*conn)->Close();
          if (option_->on_refused) option_->on_refused(peer);
          continue;
        }
      }
      StartReader(std::move(*conn));
      continue;
    }
    // Close may have begun while Accept was waiting. Checking before the error is classified
    // reports that as a shutdown, not as an accept failure.
    if (state_.IsClosing()) return ErrShutdown();
    if (IsTemporaryAcceptError(conn.error())) {
      // Successive failures wait 5, 10, 20 and so on up to 640 ms; the next doubling, 1280, is
      // capped at 1000.
      delay = delay.count() == 0 ? kFirstAcceptDelay : std::min(delay * 2, kMaxAcceptDelay);
      GetLogger()->Errorf(RIVET_LOG_ACCEPT_RETRY, conn.error().message(), FormatDelay(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    return conn.error().Wrap(kErrAcceptConnection);
  }
}

Status ServerImpl::Close() {
  // The close filters run on every call, even when DoClose finds the server already closing.
  CloseFunc close = WrapClose(Filters(), [this] { return DoClose(); });
  return close();
}

Status ServerImpl::DoClose() {
  if (!state_.BeginClosing()) return Status::Ok();
  // Running requests end and their replies go out. A reply that its peer has
  // not taken after kCloseGrace fails: its connection is closed (looked for
  // four times as often).
  while (!running_.WaitUntil(base::CondVar::Clock::now() + kCloseGrace / 4)) CloseStuckWriters();
  Status result = tr_->Close();
  Status dereg = GetRegistry()->Deregister(info_);
  if (!dereg.ok()) {
    result = result.ok() ? dereg : Status(dereg.code(), dereg.message() + ": " + result.message());
  }
  {
    base::MutexLock lock(services_mu_);
    PublishServices({});
  }
  EndReaders();
  return result;
}

}  // namespace rampart::rivet
