#pragma once

#include <string>

namespace rampart::app {

// The host's first non-loopback IPv4 interface address in dotted-decimal form,
// in the order the operating system lists them; empty when there is none or
// the listing fails.
std::string GetIntranetIP();

}  // namespace rampart::app
