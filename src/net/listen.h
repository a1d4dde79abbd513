// Opening a TCP listener on ":" + port, on all local addresses (IPv6 and IPv4
// where the host has IPv6, IPv4 only otherwise), or on one given address, and
// the accept loop over it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace rampart::net {

// Opens, binds and listens `acceptor` at `port` (a decimal port; "" or "0" lets the
// kernel choose) on the address `bind` (an IPv4 or IPv6 literal; empty: every local
// address, dual-stack where the host has IPv6). Error text: "listen tcp <address>:
// <cause>", the address as ListenAddressText gives it, e.g. "listen tcp :25: bind:
// Address already in use".
Status ListenOnAddress(boost::asio::ip::tcp::acceptor& acceptor, std::string_view bind,
                       std::string_view port);

// A listener's port as ListenOnAddress reads it: decimal 0..65535, "" for 0 (a port the
// kernel chooses); nullopt for anything else.
std::optional<uint16_t> ParsePort(std::string_view port);

// Whether `bind` is an IPv4 or IPv6 literal (host names are not looked up).
bool IsIPAddress(std::string_view bind);

// The checks ListenOnAddress makes before it opens anything, with its error texts:
// "listen tcp <address>: unknown port", "listen tcp <address>: not an IP address".
Status CheckListenAddress(std::string_view bind, std::string_view port);

// ":<port>" without `bind`, "<bind>:<port>" with one, "[<bind>]:<port>" for IPv6.
std::string ListenAddressText(std::string_view bind, std::string_view port);

// Accepts connections on `acceptor` until it is closed, each socket on a strand of its own
// of `io`, handed to `on_accept` before the next accept is started. A passing failure
// retries after a short pause (50 ms); a lasting one ends the loop with `on_fatal`
// given "accept tcp: <cause>". `acceptor` and `io` must outlive the loop.
void AcceptConnections(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::io_context& io,
                       std::function<void(boost::asio::ip::tcp::socket)> on_accept,
                       std::function<void(Status)> on_fatal);

// Starts `count` threads into `threads` that run `io` until it is stopped; they keep
// running while no handler is pending (between connections). Join them after io.stop().
void StartIoThreads(boost::asio::io_context& io, size_t count, std::vector<std::thread>& threads);

}  // namespace rampart::net
