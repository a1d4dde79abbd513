/*
 * Picks an IPv4 address from the machine's interfaces. GetLocalIPv4 turns the interface list into
 * address texts in system order and PickLocalIPv4 chooses among them, so the choice can be tested
 * without real interfaces.
 */
#include "net/local_ip.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace rampart::net {

std::string PickLocalIPv4(const std::vector<std::string>& addrs) {
  for (const std::string& text : addrs) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4) != 1) {
      if (inet_pton(AF_INET6, text.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      std::memcpy(&v4.s_addr, v6.s6_addr + 12, 4);
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char out[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, out, sizeof out) != nullptr) return out;
  }
  return "";
}

std::string GetLocalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::vector<std::string> addrs;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address.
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

}  // namespace rampart::net
