/*
 * Finds an IPv4 address of this machine by listing the interface addresses as text and taking the
 * first one that is not loopback. GetLocalIPv4 makes the system calls; PickLocalIPv4 holds the
 * choice and works on plain strings, so it can run without a network. A failed listing and a list
 * without a match both give an empty string.
 */
#include "rivet/util/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/ip/address.hpp>

namespace rampart::rivet {

std::string PickLocalIPv4(const std::vector<std::string>& addrs) {
  for (const std::string& text : addrs) {
    boost::system::error_code ec;
    boost::asio::ip::address a = boost::asio::ip::make_address(text, ec);
    if (ec) continue;
    boost::asio::ip::address_v4 v4;
    if (a.is_v4()) {
      v4 = a.to_v4();
    } else if (a.to_v6().is_v4_mapped()) {
      // An IPv4 address wrapped in IPv6 is unwrapped first, so the loopback test below covers it
      // too and the result is in dotted form.
      v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    } else {
      continue;
    }
    // The top byte alone decides, so the whole 127 block is skipped, not just its first host.
    if ((v4.to_uint() >> 24) == 127) continue;
    return v4.to_string();
  }
  return "";
}

std::string GetLocalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<std::string> addrs;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface that has no address.
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    addrs.emplace_back(text);
  }
  freeifaddrs(list);
  return PickLocalIPv4(addrs);
}

}  // namespace rampart::rivet
