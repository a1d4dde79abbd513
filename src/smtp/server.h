// The SMTP server: accepts connections and runs one Conversation per
// connection on Asio, with the read and write time-outs of its settings.
// MailSession::Data runs on a pool of delivery threads so that a slow
// webhook never holds a socket thread. With a TLS context the connections
// offer STARTTLS and continue over TLS after it.
//
// Thread-safety: Listen, then Serve on one thread; Close from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "net/peer_allow.h"
#include "smtp/engine.h"

namespace rampart::smtp {

class Connection;

class SmtpServer {
 public:
  // `backend` must outlive the server. `io_threads` 0: the hardware threads, at least 2.
  // `tls`: STARTTLS is offered with this context; null: not offered.
  SmtpServer(MailBackend& backend, EngineSettings settings,
             std::shared_ptr<boost::asio::ssl::context> tls = nullptr, size_t io_threads = 0,
             size_t delivery_threads = 32);
  ~SmtpServer();  // Closes and waits for the threads; pending deliveries finish first.
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Binds `bind` (an IP address; empty: all local addresses) and `port`
  // ("" or "0": a free port). Error: "listen tcp :<port>: <cause>" (with the
  // address before the colon when one is given).
  Status Listen(std::string_view bind, std::string_view port);

  // The bound port (after a successful Listen).
  uint16_t port() const { return port_; }

  // Accepts and serves until Close (then OK) or until the listener fails
  // (then the error). REQUIRES: Listen succeeded.
  Status Serve();

  // Closes the listener and every open connection at once, also in the
  // middle of a mail: such a mail is not delivered. Idempotent, any thread.
  void Close();

  // Open connections (tests and metrics).
  size_t connection_count() const;

  // Serves only peers in `allow` (empty: everyone); any other gets
  // "554 5.7.1 Access denied" at connection and is closed.
  // REQUIRES: called before Serve.
  void set_allow(net::PeerAllow allow);

 private:
  friend class Connection;
  void Accept();
  // Sets up an accepted connection and starts its session.
  void Admit(boost::asio::ip::tcp::socket socket);
  // Answers a peer outside allow_ and closes its connection.
  void Refuse(boost::asio::ip::tcp::socket socket, const std::string& remote);
  void Register(const std::shared_ptr<Connection>& conn);
  void Unregister(Connection* conn);
  void Finish(Status status);

  MailBackend& backend_;
  const std::shared_ptr<boost::asio::ssl::context> tls_;
  const EngineSettings settings_;
  const size_t io_thread_count_;
  net::PeerAllow allow_;  // set before Serve, read-only afterwards
  uint16_t port_ = 0;

  mutable base::Mutex mu_;
  base::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  Status serve_status_ GUARDED_BY(mu_);
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_ GUARDED_BY(mu_);

  // Declared after the registry: connections still held by pending handlers
  // unregister themselves while these are destroyed.
  boost::asio::thread_pool delivery_pool_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> io_threads_;
};

}  // namespace rampart::smtp
