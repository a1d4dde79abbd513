/*
 * Turns CIDR texts into 128-bit prefixes and tests addresses against them. Parse stores IPv4
 * networks in IPv4-mapped form and Allows maps the queried address the same way, so one comparison
 * serves both families. AllowsPeer strips port and brackets, then defers to Allows.
 */
#include "net/peer_allow.h"

#include <charconv>

namespace rampart::net {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

address_v6::bytes_type Mapped(const address& a) {
  if (a.is_v4()) return address_v6::v4_mapped(a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

bool PrefixMatches(const address_v6::bytes_type& a, const address_v6::bytes_type& b, int prefix) {
  for (int i = 0; i < 16 && prefix > 0; ++i, prefix -= 8) {
    // Whole bytes compare under 0xff, a partial last one under its high bits: prefix 119 leaves 7
    // at byte 14, giving mask 0xfe.
    const unsigned mask = prefix >= 8 ? 0xff : (0xff << (8 - prefix)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<PeerAllow> PeerAllow::Parse(const std::vector<std::string>& cidrs) {
  PeerAllow out;
  for (const std::string& text : cidrs) {
    const Status bad = Status::InvalidArgument("invalid network: " + text);
    const size_t slash = text.find('/');
    boost::system::error_code ec;
    address a = boost::asio::ip::make_address(text.substr(0, slash), ec);
    if (ec) return bad;
    const int max = a.is_v4() ? 32 : 128;
    int bits = max;
    if (slash != std::string::npos) {
      const char* first = text.data() + slash + 1;
      const char* last = text.data() + text.size();
      auto [p, err] = std::from_chars(first, last, bits);
      // from_chars accepts a minus sign and stops at the first non-digit, hence the checks on
      // range and on p.
      if (err != std::errc() || p != last || first == last || bits < 0 || bits > max) return bad;
    }
    // The mapped form puts 96 fixed bits before an IPv4 address, so a /16 is stored as 112.
    out.nets_.push_back({Mapped(a), a.is_v4() ? bits + 96 : bits});
  }
  return out;
}

bool PeerAllow::Allows(const address& addr) const {
  const address_v6::bytes_type bytes = Mapped(addr);  // a v4-mapped peer is already in this form
  for (const Net& n : nets_) {
    if (PrefixMatches(bytes, n.bytes, n.prefix)) return true;
  }
  return false;
}

bool PeerAllow::AllowsPeer(std::string_view peer) const {
  // Splitting at the last colon keeps the colons of an IPv6 host intact.
  const size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(peer.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  address a = boost::asio::ip::make_address(host, ec);
  return !ec && Allows(a);
}

}  // namespace rampart::net
