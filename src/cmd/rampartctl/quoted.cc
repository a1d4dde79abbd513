/*
 * Renders a text as a double-quoted, single-line literal: quotes and backslashes gain a backslash,
 * control bytes become \xNN, and bytes from 0x80 up pass unchanged.
 */
#include "cmd/rampartctl/commands.h"

#include <cstdio>
#include <string>

namespace rampart::ctl {

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  // Unsigned, or bytes from 0x80 up could compare below 0x20.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace rampart::ctl
