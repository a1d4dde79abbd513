/*
 * Turns "host:port" text into a TCP endpoint and an endpoint back into text. Parsing checks the
 * network name and port first, then tries the host as an IP literal, and does a name lookup only
 * when that fails. Both directions put IPv6 hosts in square brackets, so formatted addresses can
 * be parsed again.
 */
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {

namespace asio = boost::asio;
using asio::ip::tcp;

Result<tcp::endpoint> ResolveTcp(std::string_view network, std::string_view addr) {
  const bool want4 = network == "tcp4", want6 = network == "tcp6";
  if (network != "tcp" && !want4 && !want6) return Status::InvalidArgument("unknown network " + std::string(network));
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:8080"
  // gives "[::1]", then "::1", and port 8080.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Status::InvalidArgument("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view host = addr.substr(0, colon), port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Rejects an empty port, trailing characters as in "80x", service names and values above 65535.
  // Port 0 is accepted.
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::InvalidArgument("address " + std::string(addr) + ": invalid port");
  }
  const auto p = static_cast<unsigned short>(port);
  // No host means the wildcard address, which is IPv4 unless the network is "tcp6".
  if (host.empty()) return tcp::endpoint(want6 ? tcp::v6() : tcp::v4(), p);

  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    if ((want4 && !ip.is_v4()) || (want6 && !ip.is_v6())) {
      return Status::InvalidArgument("address " + std::string(addr) + ": no suitable address");
    }
    return tcp::endpoint(ip, p);
  }
  // The lookup is synchronous and blocks the calling thread; this io_context is never run.
  asio::io_context io;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
  if (ec) return Status::Unavailable("lookup " + std::string(host) + ": " + ec.message());
  for (const auto& r : results) {
    const tcp::endpoint& ep = r.endpoint();
    if ((want4 && !ep.address().is_v4()) || (want6 && !ep.address().is_v6())) continue;
    return ep;
  }
  return Status::Unavailable("lookup " + std::string(host) + ": no suitable address");
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  const asio::ip::address& a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace rampart::rivet
