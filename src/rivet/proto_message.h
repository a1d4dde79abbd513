// ProtoMessage: a value that knows its own protobuf wire form. The codec
// (rivet/codec.h) encodes and decodes values through this interface; the
// Header message and the pb messages implement it by hand.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace rampart::rivet {

class ProtoMessage {
 public:
  virtual ~ProtoMessage() = default;

  // Every field back to its zero value, no unknown bytes.
  virtual void Reset() = 0;
  // The exact length of the encoding in bytes.
  virtual size_t Size() const = 0;
  // Writes the encoding into the last Size() bytes of `buf`, from its end
  // towards its start; returns the length written. `buf` must hold at least
  // Size() bytes. Never fails.
  virtual size_t MarshalToSizedBuffer(std::span<char> buf) const = 0;
  // Decodes `data`, merging into what the message holds (later fields
  // replace earlier ones). On failure fields decoded before the fault keep
  // their new values.
  virtual Status Unmarshal(std::string_view data) = 0;

  // A new array of exactly Size() bytes holding the encoding.
  std::string Marshal() const {
    std::string out(Size(), '\0');
    MarshalToSizedBuffer(std::span<char>(out.data(), out.size()));
    return out;
  }
  // Encodes into the first Size() bytes of `buf` (which must have room);
  // returns the length written.
  size_t MarshalTo(std::span<char> buf) const {
    size_t n = Size();
    return MarshalToSizedBuffer(buf.first(n));
  }
};

}  // namespace rampart::rivet
