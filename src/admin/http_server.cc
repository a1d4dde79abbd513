/*
 * Accepts HTTP connections, turns each request into a plain HttpRequest, has the route table fill
 * in an HttpResponse and writes that back. Listen must succeed before Serve, which starts the I/O
 * threads, posts the accept loop and then blocks its caller. A connection alternates between one
 * read and one write until an error or the end of keep-alive closes it. Close and a listener
 * failure meet in Finish, and the first status to arrive there is what Serve returns.
 */
#include "admin/http_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "net/listen.h"

namespace rampart::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One HTTP connection: reads requests one after another and answers each.
// Kept alive by its pending handlers; used only on its strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, const RouteTable& routes)
      : socket_(std::move(socket)), routes_(routes) {}

  // Needs a shared_ptr owner already in place for shared_from_this, so the constructor cannot
  // start the first read itself.
  void Read() {
    request_ = {};
    // buffer_ carries over between calls because a read may take in bytes of the next request as
    // well.
    http::async_read(socket_, buffer_, request_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       // end_of_stream means the client closed between requests; other errors skip
                       // the orderly shutdown.
                       if (ec) return self->Shutdown(ec == http::error::end_of_stream);
                       self->Answer();
                     });
  }

 private:
  void Answer() {
    HttpRequest req;
    req.method = std::string(request_.method_string());
    std::string_view target(request_.target().data(), request_.target().size());
    size_t q = target.find('?');
    // "/ready?full=1" gives path "/ready" and query "full=1"; without a "?" q is npos and substr
    // takes the whole target.
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& field : request_) {
      std::string name(field.name_string().data(), field.name_string().size());
      // tolower is undefined for negative values, hence the cast through unsigned char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = std::string(field.value().data(), field.value().size());
    }
    req.body = std::move(request_.body());
    HttpResponse res;
    routes_.Serve(req, res);

    response_ = {};
    response_.version(request_.version());
    response_.result(static_cast<unsigned>(res.status));
    response_.set(http::field::content_type, res.content_type);
    if (res.status == 404) response_.set("X-Content-Type-Options", "nosniff");
    response_.keep_alive(request_.keep_alive());
    // Must precede the move of the body below, and gives HEAD the length that its unsent body
    // would have.
    response_.content_length(res.body.size());
    if (request_.method() != http::verb::head) response_.body() = std::move(res.body);
    http::async_write(socket_, response_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Shutdown(false);
      if (!self->response_.keep_alive()) return self->Shutdown(true);
      self->Read();
    });
  }

  void Shutdown(bool graceful) {
    error_code ignored;
    if (graceful) socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const RouteTable& routes_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  // A member because async_write refers to it until its completion handler runs.
  http::response<http::string_body> response_;
};

}  // namespace

void RouteTable::Handle(std::string path, HttpHandler handler) {
  base::MutexLock lock(mu_);
  routes_[std::move(path)] = std::move(handler);
}

void RouteTable::Serve(const HttpRequest& request, HttpResponse& response) const {
  HttpHandler handler;
  {
    // The handler is copied under the lock and run after it is released, so a slow one does not
    // hold up other requests and replacing its route cannot destroy it mid-call.
    base::MutexLock lock(mu_);
    auto it = routes_.find(request.path);
    if (it != routes_.end()) handler = it->second;
  }
  // True for an unknown path and also for a route registered with an empty function.
  if (!handler) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = std::string(kNotFoundBody);
    return;
  }
  handler(request, response);
}

HttpServer::HttpServer(const RouteTable& routes, size_t threads)
    : routes_(routes), thread_count_(threads == 0 ? 1 : threads), acceptor_(asio::make_strand(io_)) {}

HttpServer::~HttpServer() {
  Close();
  // The threads use io_ and the acceptor, so they must end before the members are destroyed.
  for (auto& t : threads_) t.join();
}

Status HttpServer::Listen(std::string_view port) { return Listen("", port); }

Status HttpServer::Listen(std::string_view bind, std::string_view port) {
  Status st = net::ListenOnAddress(acceptor_, bind, port);
  if (!st.ok()) return st;
  port_ = acceptor_.local_endpoint().port();
  return Status::Ok();
}

Status HttpServer::Serve() {
  net::StartIoThreads(io_, thread_count_, threads_);
  // Accepting starts on the acceptor's strand, not on the thread that called Serve.
  asio::post(acceptor_.get_executor(), [this] { Accept(); });
  base::MutexLock lock(mu_);
  while (!done_) cv_.Wait(mu_);
  return status_;
}

void HttpServer::Accept() {
  net::AcceptConnections(
      acceptor_, io_,
      [this](tcp::socket socket) {
        auto conn = std::make_shared<HttpConnection>(std::move(socket), routes_);
        conn->Read();
      },
      [this](Status st) { Finish(std::move(st)); });
}

void HttpServer::Finish(Status status) {
  base::MutexLock lock(mu_);
  // Keeps the first outcome: a listener error caused by closing cannot replace OK, and a later
  // Close cannot hide a real failure.
  if (done_) return;
  done_ = true;
  status_ = std::move(status);
  cv_.SignalAll();
}

void HttpServer::Close() {
  Finish(Status::Ok());
  io_.stop();  // drops every connection's handlers; their sockets close with them
}

}  // namespace rampart::admin
