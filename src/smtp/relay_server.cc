/*
 * Assembles a mail relay from its options: TLS context, peer allow list, webhook backend and SMTP
 * engine. The constructor does the setup that can fail and keeps the error, which Listen and Serve
 * return before binding. Serve binds through Listen, then blocks in the engine.
 */
#include "smtp/relay_server.h"

#include "logging/logger.h"
#include "net/listen.h"
#include "smtp/tls.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {

Result<RelaySetup> PrepareRelay(const Options& options) {
  RelaySetup setup;
  ASSIGN_OR_RETURN(setup.tls, ServerTlsFor(options.tls));
  Result<net::PeerAllow> allow = net::PeerAllow::Parse(options.allow);
  if (!allow.has_value()) return Status::InvalidArgument("smtp_allow: " + allow.error().message());
  setup.allow = std::move(*allow);
  // No login could succeed: every mail would be refused.
  if (options.engine.require_auth && (options.relay.username.empty() || options.relay.password.empty())) {
    return Status::InvalidArgument("smtp_require_auth needs smtp_username and smtp_password");
  }
  return setup;
}

RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      backend_(std::make_unique<WebhookBackend>(options_.relay, webhook_)) {
  Result<RelaySetup> setup = PrepareRelay(options_);
  EngineSettings engine = options_.engine;
  engine.require_tls = options_.tls.required;
  // Built even when setup failed, because port(), Close() and the destructor dereference server_
  // unconditionally.
  server_ = std::make_unique<SmtpServer>(*backend_, engine,
                                         setup.has_value() ? setup->tls : nullptr);
  if (setup.has_value()) {
    // Must come before Serve: Admit reads the list without a lock.
    server_->set_allow(std::move(setup->allow));
  } else {
    setup_status_ = setup.error();
  }
}

RelayServer::~RelayServer() {
  Close();
  server_.reset();  // joins the server's threads before the backend goes
}

Status RelayServer::Listen() {
  if (!setup_status_.ok()) return setup_status_;
  // Lets Serve follow an explicit Listen: with port "0", the port already read through port()
  // stays bound.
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
  // Cancelled first, so that a delivery waiting on its webhook ends and does not hold up the
  // pool's join in ~SmtpServer.
  webhook_.Cancel();
  server_->Close();
  listening_ = false;
}

}  // namespace rampart::smtp
