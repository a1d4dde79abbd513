// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer
// records the input as a crash) and a cursor that takes bytes off the front
// of the input to steer a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                   \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

namespace rampart::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Takes steering bytes off the front of the input; 0 when none are left.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  uint8_t Byte() {
    if (in_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(in_.front());
    in_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return in_; }

 private:
  std::string_view in_;
};

}  // namespace rampart::fuzz
