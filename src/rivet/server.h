// The rivet server: makes one service reachable over TCP.
//
//   auto server = rivet::NewServer("rampart", std::nullopt);      // Result<shared_ptr<Server>>
//   (*server)->Register(rivet::Receiver{{rivet::MakeMethod(
//        "IPDisable", rampart, &Rampart::IPDisable, rivet::Blocking::kMayBlock)}}, {});
//   Status s = (*server)->Serve("tcp", "0.0.0.0:9000");           // in a thread of its own
//   ...
//   (*server)->Close();                                            // from another thread
//   // Serve then returns rivet::ErrShutdown().
//
// Serve registers the server in the framework's registry, listens and accepts
// connections in the calling thread. Accepted sockets are read on the event
// loops (one io_context and thread per CPU of the process, each server its
// own, joined by Close); a transport that is not a socket gets a reader
// thread. Each
// request is handled by its reader when its method cannot block (heartbeats
// included) or on the blocking-work pool when it may (Blocking::kMayBlock).
// Replies are whole frames; replies ready together on one connection leave
// in one write, and a peer that does not read its replies only stops its own
// connection being read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/status.h"
#include "rivet/dispatch.h"
#include "rivet/filter.h"
#include "net/peer_allow.h"

namespace rampart::rivet {

// Options of a server. A server made without options uses these defaults.
struct ServerOption {
  // Largest frame (total length, bytes) a connection may send; a larger one
  // ends that connection with "failed to read request: message length N
  // exceeds the limit of M bytes" before any of its rest is read. At most the
  // format's 4294967295.
  uint64_t max_frame = 16 * 1024 * 1024;
  // The peers accepted; empty: every peer. A connection from elsewhere is
  // closed at accept, before anything is read from it, with one info line.
  net::PeerAllow allow;
  // Runs on the accepting thread for each connection refused so.
  std::function<void(const std::string& peer)> on_refused;
};

// The error with which Serve ends after Close: "connection is shut down".
// Compare with ==.
const Status& ErrShutdown();

// Thread rule: Register and AddFilter before Serve; Serve in one thread;
// Close from any thread (not a request handler), also while Serve runs, any
// number of times. The object must stay alive while Serve runs; connection
// readers keep what they need alive themselves.
class Server {
 public:
  virtual ~Server() = default;

  // Appends a filter. Filters added after Serve has started affect only Close.
  virtual void AddFilter(std::shared_ptr<ServerFilter> filter) = 0;
  // Stops the server: waits for running requests (a reply that its peer has
  // not taken after 2 s is dropped, its connection closed), closes the listener,
  // deregisters from the registry and empties the service table; then ends
  // the connections: their input ends at once (replies under way still go
  // out), a connection whose reader has not ended 2 s later (its peer does
  // not read) is closed, and Close returns once every reader has ended and
  // the server's threads are joined; the peers see their connections end.
  // A connection so ended logs nothing. Not from a request handler. A second
  // or concurrent call returns OK at once. Returns the listener's close
  // failure, the deregistration failure, or "<deregistration>: <listener>"
  // when both failed.
  virtual Status Close() = 0;
  // Registers `receiver` as the service named after the server. `meta_data`
  // is accepted and unused. Fails with "rivet.server.Register: service already
  // defined: <name>" when a service is registered already (the first one stays),
  // or "rivet.server.Register: type <name> has no exported methods of suitable
  // type" when no method qualifies (a method qualifies when its name begins
  // with an upper-case letter). The table is unchanged on failure.
  virtual Status Register(Receiver receiver,
                          const std::map<std::string, std::string>& meta_data) = 0;
  // Serves on `addr` ("host:port"; an empty host or 0.0.0.0 means the first
  // non-loopback IPv4 address of the machine) until Close. Returns OK at once
  // on a closing or closed server; "serve addr invalid"; "failed to register
  // service: <cause>"; the listener's failure unchanged; "failed to accept
  // connection: <cause>" on a lasting accept failure; ErrShutdown() after Close.
  virtual Status Serve(const std::string& network, const std::string& addr) = 0;

  // The address the listener is bound to (with the kernel's port for port 0);
  // empty until listening.
  virtual std::string ListenAddr() const = 0;
};

// A server named `name` with the framework-wide protocol, codec and a new
// listener from the transport. Fails with "transporter undefined" when no
// listener can be made.
Result<std::shared_ptr<Server>> NewServer(std::string name, std::optional<ServerOption> option);

// Address rule of Serve: "serve addr invalid" unless `addr` splits into
// exactly two parts at ":"; an empty or 0.0.0.0 host is replaced by
// `local_ipv4` (which may itself be empty).
Result<std::string> ResolveServeAddr(const std::string& addr, const std::string& local_ipv4);

}  // namespace rampart::rivet
