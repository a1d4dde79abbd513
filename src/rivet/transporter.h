// Transporter and ServerTransporter: the framework's connection and listener.
// Their one implementation is the socket transport
// (rivet/transport/socket/socket.h), installed as the process-wide creators
// unless RegisterTransporter replaced them at start-up.
//
// Blocking: Dial, Read (when nothing is buffered), Write (until every byte is
// handed to the kernel), Accept. Close never blocks and may be called from any
// thread; calls waiting in Read/Write/Accept then fail (Read and Write with a
// text containing kClosedConnectionText).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "rivet/io.h"

namespace rampart::rivet {

class Transporter : public Reader {
 public:
  // Closes the connection; OK and nothing done when there is none.
  virtual Status Close() = 0;
  // Connects to `addr` ("host:port", IPv6 host in brackets) over `network`
  // ("tcp", "tcp4", "tcp6").
  virtual Status Dial(std::string_view network, std::string_view addr) = 0;
  // "host:port" of this side; empty without connection.
  virtual std::string LocalAddr() const = 0;
  // At least one byte, waiting until some arrives; ErrEOF() after the peer
  // closed its side and nothing is left. One reader at a time.
  Result<size_t> Read(std::span<char> p) override = 0;
  // "host:port" of the peer; empty without connection.
  virtual std::string RemoteAddr() const = 0;
  // Writes all of `p` and returns its length. Thread-safe: concurrent Writes
  // never interleave on the wire.
  virtual Result<size_t> Write(std::string_view p) = 0;
};

class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  // Waits for the next connection. One accepting task at a time.
  virtual Result<std::unique_ptr<Transporter>> Accept() = 0;
  // Closes the listener; a waiting Accept fails. OK when not listening.
  virtual Status Close() = 0;
  virtual Status Listen(std::string_view network, std::string_view addr) = 0;
  // "host:port" the listener is bound to (port chosen by the kernel for 0);
  // empty when not listening.
  virtual std::string Addr() const = 0;
};

using TransporterCreator = std::function<std::unique_ptr<Transporter>()>;
using ServerTransporterCreator = std::function<std::unique_ptr<ServerTransporter>()>;

// Stores the creators. Call only at start-up, before any server exists.
void RegisterTransporter(TransporterCreator t, ServerTransporterCreator st);
// A new connection without a peer / a new listener without a socket, made by
// the registered creators (the socket transport's by default).
std::unique_ptr<Transporter> NewTransporter();
std::unique_ptr<ServerTransporter> NewServerTransporter();

}  // namespace rampart::rivet
