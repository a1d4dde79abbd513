#include "smtp/run.h"

#include <thread>

#include "config/config.h"
#include "logging/logger.h"
#include "smtp/health.h"
#include "smtp/url_mask.h"

namespace rampart::smtp {

Relay::Relay(RelayOptions options)
    : options_(std::move(options)),
      backend_(std::make_unique<Backend>(options_.relay, webhook_)),
      server_(std::make_unique<SmtpServer>(*backend_, options_.engine)) {}

Relay::~Relay() {
  Close();
  server_.reset();  // joins the server's threads before the backend goes
}

Status Relay::Listen() {
  if (listening_) return Status::Ok();
  Status st = server_->Listen(options_.smtp_port);
  listening_ = st.ok();
  return st;
}

Status Relay::Serve() {
  LOG_INFO("starting server at port: :{}, health check port: {}, mails: {}", options_.smtp_port,
           options_.http_port, FormatMailsForLog(options_.relay.mails));
  Status st = Listen();
  if (!st.ok()) return st;
  return server_->Serve();
}

void Relay::Close() {
  webhook_.Cancel();
  server_->Close();
}

void StartHealthCheck(const std::string& http_port) {
  AddHealthRoutes(RouteTable::Default());
  std::thread([http_port] {
    // Never stopped: it answers until the process ends.
    auto* server = new HttpServer(RouteTable::Default());
    Status st = server->Listen(http_port);
    if (st.ok()) st = server->Serve();
    LOG_PANIC("failed to start health check service at prot {}", http_port);
  }).detach();
}

void Run(StopContext& stop) {
  const config::Config& cfg = config::Data();
  RelayOptions options;
  options.smtp_port = cfg.smtp_port;
  options.http_port = cfg.http_port;
  options.relay = RelaySettings{cfg.mails, cfg.smtp_username, cfg.smtp_password};
  Relay relay(std::move(options));

  StartHealthCheck(cfg.http_port);
  std::thread serving([&relay] {
    Status st = relay.Serve();
    if (!st.ok()) LOG_PANIC("{}", st.message());
  });
  stop.Wait();
  relay.Close();
  serving.join();
}

}  // namespace rampart::smtp
