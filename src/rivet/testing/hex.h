// Test helpers: byte strings written as hex ("0A 01 53") and back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace rampart::rivet::testing {

// "0A 01 53" -> the three bytes; blanks are ignored.
inline std::string Hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// The bytes as "0A 01 53".
inline std::string ToHex(std::string_view bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02X", c);
    if (!out.empty()) out += ' ';
    out += b;
  }
  return out;
}

}  // namespace rampart::rivet::testing
