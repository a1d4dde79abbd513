// How far a connection to a peer gets: name resolution, TCP connect and, for
// https, the TLS handshake, without sending a request. Used by the operator's
// connection check, which must write nothing anywhere.
#pragma once

#include <chrono>
#include <string>

namespace rampart::net {

inline constexpr char kStepResolve[] = "name resolution";
inline constexpr char kStepConnect[] = "TCP connect";
inline constexpr char kStepTls[] = "TLS handshake";

struct ConnectProbe {
  std::string failed_step;  // one of the kStep texts; empty: every step passed
  std::string reason;       // the resolver's, the OS's or OpenSSL's words
  bool ok() const { return failed_step.empty(); }
};

// Connects to the host and port of `url` ("http://h:p" or "https://h:p/..."),
// and for https verifies the certificate against `ca_file` (empty: the
// system's store) and the host name, then closes.
ConnectProbe ProbeConnect(const std::string& url, const std::string& ca_file,
                          std::chrono::milliseconds timeout);

}  // namespace rampart::net
