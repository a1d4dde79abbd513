// Codec: turns values into bytes and back. The process-wide codec is the
// protobuf codec (rivet/codec/proto/codec.h) unless RegisterCodec replaced it
// at start-up, before other threads exist; afterwards it is only read.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "rivet/message.h"
#include "rivet/proto_message.h"

namespace rampart::rivet {

class Codec {
 public:
  virtual ~Codec() = default;
  // Resets `target`, then fills it from `data`; the target's own errors are
  // handed on unchanged.
  virtual Status Decode(std::string_view data, ProtoMessage& target) const = 0;
  // The encoding of `value` in a new array of exactly its size.
  virtual Result<std::string> Encode(const ProtoMessage& value) const = 0;
  // A new message with an empty header of this codec's header type.
  virtual MessagePtr NewMessage() const = 0;

  // Appends the encoding of `value` to `out` without a temporary array (the
  // frame write path). The default goes through Encode.
  virtual Status EncodeAppend(const ProtoMessage& value, std::string& out) const {
    ASSIGN_OR_RETURN(std::string bytes, Encode(value));
    out.append(bytes);
    return Status::Ok();
  }
};

// Makes `codec` the process-wide codec; it must outlive every use. Call only
// at start-up, before any other thread uses rivet.
void RegisterCodec(const Codec& codec);
// The process-wide codec.
const Codec& GetCodec();

}  // namespace rampart::rivet
