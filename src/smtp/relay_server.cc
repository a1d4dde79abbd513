#include "smtp/relay_server.h"

#include "logging/logger.h"
#include "net/listen.h"
#include "smtp/tls.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {
namespace {

// The TLS context for the options, or null when STARTTLS is not configured.
Result<std::shared_ptr<boost::asio::ssl::context>> TlsFor(const TlsOptions& tls) {
  if (tls.cert_file.empty() && tls.key_file.empty()) {
    if (tls.required) {
      return Status::InvalidArgument("smtp_require_tls needs smtp_tls_cert and smtp_tls_key");
    }
    return std::shared_ptr<boost::asio::ssl::context>();
  }
  if (tls.cert_file.empty()) return Status::InvalidArgument("smtp_tls_cert: not set, but smtp_tls_key is");
  if (tls.key_file.empty()) return Status::InvalidArgument("smtp_tls_key: not set, but smtp_tls_cert is");
  return LoadServerTls(tls.cert_file, tls.key_file);
}

}  // namespace

RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      backend_(std::make_unique<WebhookBackend>(options_.relay, webhook_)) {
  Result<std::shared_ptr<boost::asio::ssl::context>> tls = TlsFor(options_.tls);
  std::shared_ptr<boost::asio::ssl::context> context;
  if (tls.has_value()) {
    context = std::move(*tls);
  } else {
    setup_status_ = tls.error();
  }
  EngineSettings engine = options_.engine;
  engine.require_tls = options_.tls.required;
  server_ = std::make_unique<SmtpServer>(*backend_, engine, std::move(context));
  Result<net::PeerAllow> allow = net::PeerAllow::Parse(options_.allow);
  if (allow.has_value()) {
    server_->set_allow(std::move(*allow));
  } else if (setup_status_.ok()) {
    setup_status_ = Status::InvalidArgument("smtp_allow: " + allow.error().message());
  }
  // No login could succeed: every mail would be refused.
  if (engine.require_auth && (options_.relay.username.empty() || options_.relay.password.empty()) &&
      setup_status_.ok()) {
    setup_status_ = Status::InvalidArgument("smtp_require_auth needs smtp_username and smtp_password");
  }
}

RelayServer::~RelayServer() {
  Close();
  server_.reset();  // joins the server's threads before the backend goes
}

Status RelayServer::Listen() {
  if (!setup_status_.ok()) return setup_status_;
  if (listening_) return Status::Ok();
  Status st = server_->Listen(options_.bind, options_.port);
  listening_ = st.ok();
  return st;
}

Status RelayServer::Serve() {
  if (!setup_status_.ok()) return setup_status_;
  LOG_INFO("starting server at port: {}, health check port: {}, mails: {}",
           net::ListenAddressText(options_.bind, options_.port), options_.health_port,
           FormatMailsForLog(options_.relay.mails));
  Status st = Listen();
  if (!st.ok()) return st;
  return server_->Serve();
}

void RelayServer::Close() {
  webhook_.Cancel();
  server_->Close();
  listening_ = false;
}

}  // namespace rampart::smtp
