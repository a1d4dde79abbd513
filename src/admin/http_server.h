// A small HTTP/1.1 server on Boost.Beast that answers from a route table:
// the health check's server. Routes match the exact path (the query string
// is ignored); other paths get 404 "404 page not found".
//
// Thread-safety: RouteTable is thread-safe. HttpServer: Listen, then Serve on
// one thread; Close from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace rampart::admin {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string path;    // the target without its query string
  std::string query;   // after "?", may be empty
  std::map<std::string, std::string> headers;  // names lower-cased; a repeated name keeps the last
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;  // not sent for HEAD; its length is
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

inline constexpr std::string_view kNotFoundBody = "404 page not found\n";

// Path -> handler. Handlers run on the server's threads, concurrently.
class RouteTable {
 public:
  // Adds or replaces the route for the exact `path`.
  void Handle(std::string path, HttpHandler handler);

  // Runs the route for `request`, or writes the 404 answer.
  void Serve(const HttpRequest& request, HttpResponse& response) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, HttpHandler, std::less<>> routes_ GUARDED_BY(mu_);
};

class HttpServer {
 public:
  // `routes` must outlive the server.
  explicit HttpServer(const RouteTable& routes, size_t threads = 2);
  ~HttpServer();  // Closes and joins.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds ":" + port on all local addresses. Error: "listen tcp :<port>: <cause>".
  Status Listen(std::string_view port);
  // Binds `bind` (an IP address; empty: all local addresses) and port.
  Status Listen(std::string_view bind, std::string_view port);
  uint16_t port() const { return port_; }

  // Serves until Close (OK) or until the listener fails (the error).
  Status Serve();

  // Stops accepting and closes open connections. Idempotent, any thread.
  void Close();

 private:
  void Accept();
  void Finish(Status status);

  const RouteTable& routes_;
  const size_t thread_count_;
  uint16_t port_ = 0;
  base::Mutex mu_;
  base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Status status_ GUARDED_BY(mu_);
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

}  // namespace rampart::admin
