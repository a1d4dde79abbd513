// Server filters: wrappers around the three stages of a server, serve,
// request handling and close.
//
// Wrapping order: for the filters from the last added down to the first, the
// stage is replaced by what the filter returns for it, so the first filter
// added is the outermost (runs first on the way in, last on the way out) and
// the plain stage runs innermost.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "rivet/server_context.h"

namespace rampart::rivet {

class Message;
class Transporter;

// (network, address) -> error.
using ServeFunc = std::function<Status(const std::string& network, const std::string& addr)>;
// Handles one request: `response` starts as a copy of the request header with
// type 12 and an empty body; the handler writes what is to be sent on `tr`.
using RequestHandlerFunc = std::function<void(const RequestContext& ctx, Message& request,
                                              Message& response, Transporter& tr)>;
using CloseFunc = std::function<Status()>;

// Each method takes the next stage and returns the stage that runs in its
// place. A filter may be shared by several servers and must be thread-safe
// in what its returned stages do (request handlers run on many threads).
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc next) { return next; }
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) { return next; }
  virtual ServeFunc FilterServe(ServeFunc next) { return next; }
};

using ServerFilters = std::vector<std::shared_ptr<ServerFilter>>;

ServeFunc WrapServe(const ServerFilters& filters, ServeFunc plain);
RequestHandlerFunc WrapRequestHandler(const ServerFilters& filters, RequestHandlerFunc plain);
CloseFunc WrapClose(const ServerFilters& filters, CloseFunc plain);

}  // namespace rampart::rivet
