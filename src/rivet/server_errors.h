// Texts of the rivet server's errors and log lines. Peers and operators
// compare them byte for byte; code and tests share these constants.
#pragma once

#include <string_view>

namespace rampart::rivet {

// NewServer.
inline constexpr std::string_view kErrTransporterUndefined = "transporter undefined";
inline constexpr std::string_view kErrProtocolUndefined = "protocol undefined";
inline constexpr std::string_view kErrCodecUndefined = "codec undefined";

// Serve.
inline constexpr std::string_view kErrServeAddrInvalid = "serve addr invalid";
inline constexpr std::string_view kErrRegisterService = "failed to register service";
inline constexpr std::string_view kErrAcceptConnection = "failed to accept connection";
// The value Serve returns after Close.
inline constexpr std::string_view kErrShutdownText = "connection is shut down";

// Register.
inline constexpr std::string_view kErrServiceAlreadyDefined =
    "rivet.server.Register: service already defined: ";
inline constexpr std::string_view kErrNoSuitableMethodsPrefix = "rivet.server.Register: type ";
inline constexpr std::string_view kErrNoSuitableMethodsSuffix =
    " has no exported methods of suitable type";

// Error replies.
inline constexpr std::string_view kErrCanNotFindService = "can not find service: ";
inline constexpr std::string_view kErrCanNotFindMethod = "can not find method: ";
inline constexpr std::string_view kErrCanNotDecodeRequest = "can not decode request";

// Log lines (fmt format strings).
#define RIVET_LOG_ACCEPT_RETRY "rivet.server.serve: Accept error: {}; retrying in {}"
#define RIVET_LOG_PEER_REFUSED "rivet.server.serve: refused connection from {}: address not allowed"
#define RIVET_LOG_CONN_CLOSED "rivet.server.serveTransport: connection {} is closed"
#define RIVET_LOG_READ_FAILED "rivet.server.serveTransport: failed to read request: {}"
#define RIVET_LOG_ERROR_RESPONSE "rivet.server.writeErrorResponse: server.requestHandle: {}"
#define RIVET_LOG_ENCODE_FAILED "rivet.server.writeMessage: failed to encode message: {}"
#define RIVET_LOG_WRITE_FAILED "rivet.server.writeMessage: failed to write data: {}"

}  // namespace rampart::rivet
