// The protobuf codec: encodes and decodes ProtoMessage values through their
// own wire operations, and makes messages whose header is a Header.
// Stateless and thread-safe; it is the process-wide codec by default.
#pragma once

#include "rivet/codec.h"

namespace rampart::rivet {

class ProtoCodec final : public Codec {
 public:
  Status Decode(std::string_view data, ProtoMessage& target) const override;
  Result<std::string> Encode(const ProtoMessage& value) const override;
  MessagePtr NewMessage() const override;
  // Size first, then one backwards write straight into `out`.
  Status EncodeAppend(const ProtoMessage& value, std::string& out) const override;

  // The one instance, used as the default process-wide codec.
  static const ProtoCodec& Instance();
};

}  // namespace rampart::rivet
