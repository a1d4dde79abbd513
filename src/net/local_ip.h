// GetLocalIPv4: the machine's first non-loopback IPv4 address.
#pragma once

#include <string>
#include <vector>

namespace rampart::net {

// Dotted-decimal text of the first interface address (in the system's order)
// that is IPv4 or IPv4-mapped IPv6 and not in 127.0.0.0/8; interfaces that
// are down count too. Empty when the list cannot be read or none qualifies.
std::string GetLocalIPv4();
// The choice itself, over address texts such as "10.0.0.5" or "fe80::1"
// (unparsable entries are skipped).
std::string PickLocalIPv4(const std::vector<std::string>& addrs);

}  // namespace rampart::net
