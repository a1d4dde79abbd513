// Opening a TCP listener on ":" + port, on all local addresses (IPv6 and IPv4
// where the host has IPv6, IPv4 only otherwise).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/status.h"

namespace rampart::smtp {

// Opens, binds and listens `acceptor` on every local address at `port` (a
// decimal port; "" or "0" lets the kernel choose). Error text:
// "listen tcp :<port>: <cause>", e.g. "listen tcp :25: bind: Address already in use".
Status ListenOnPort(boost::asio::ip::tcp::acceptor& acceptor, std::string_view port);

}  // namespace rampart::smtp
