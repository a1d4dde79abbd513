#include "smtp/relay_server.h"

#include "logging/logger.h"
#include "net/listen.h"
#include "smtp/tls.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {

RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      backend_(std::make_unique<WebhookBackend>(options_.relay, webhook_)) {
  Result<std::shared_ptr<boost::asio::ssl::context>> tls = ServerTlsFor(options_.tls);
  std::shared_ptr<boost::asio::ssl::context> context;
  if (tls.has_value()) {
    context = std::move(*tls);
  } else {
    tls_status_ = tls.error();
  }
  EngineSettings engine = options_.engine;
  engine.require_tls = options_.tls.required;
  server_ = std::make_unique<SmtpServer>(*backend_, engine, std::move(context));
}

RelayServer::~RelayServer() {
  Close();
  server_.reset();  // joins the server's threads before the backend goes
}

Status RelayServer::Listen() {
  if (!tls_status_.ok()) return tls_status_;
  if (listening_) return Status::Ok();
  Status st = server_->Listen(options_.bind, options_.port);
  listening_ = st.ok();
  return st;
}

Status RelayServer::Serve() {
  if (!tls_status_.ok()) return tls_status_;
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
