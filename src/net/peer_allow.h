// The networks a server accepts connections from (CIDRs such as
// "127.0.0.1/32" or "::1/128"; a bare address is a single host).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rampart::net {

class PeerAllow {
 public:
  // Error: "invalid network: <text>".
  static Result<PeerAllow> Parse(const std::vector<std::string>& cidrs);

  bool empty() const { return nets_.empty(); }
  // Whether `addr` lies in one of the networks. An IPv4-mapped IPv6 address counts as IPv4.
  bool Allows(const boost::asio::ip::address& addr) const;
  // The same for a peer as RemoteAddr gives it ("1.2.3.4:5", "[::1]:5"); false when unparsable.
  bool AllowsPeer(std::string_view peer) const;

 private:
  struct Net {
    boost::asio::ip::address_v6::bytes_type bytes;  // IPv4 as IPv4-mapped
    int prefix = 0;                                 // over the 128 bits
  };
  std::vector<Net> nets_;
};

}  // namespace rampart::net
