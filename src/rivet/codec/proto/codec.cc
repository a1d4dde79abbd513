/*
 * Implements the protobuf codec by forwarding to the message's own wire operations.
 */
#include "rivet/codec/proto/codec.h"

#include "rivet/codec/proto/header.h"

namespace rampart::rivet {

Status ProtoCodec::Decode(std::string_view data, ProtoMessage& target) const {
  target.Reset();
  return target.Unmarshal(data);
}

Result<std::string> ProtoCodec::Encode(const ProtoMessage& value) const { return value.Marshal(); }

Status ProtoCodec::EncodeAppend(const ProtoMessage& value, std::string& out) const {
  // The size must equal what the value writes, because the gap is filled from its end: with xy in
  // out and a 3-byte header, at is 2 and out ends 5 bytes long.
  const size_t n = value.Size();
  const size_t at = out.size();
  out.resize(at + n);
  value.MarshalToSizedBuffer(std::span<char>(out.data() + at, n));
  return Status::Ok();
}

MessagePtr ProtoCodec::NewMessage() const { return std::make_unique<Message>(std::make_unique<Header>()); }

const ProtoCodec& ProtoCodec::Instance() {
  static const ProtoCodec codec;
  return codec;
}

}  // namespace rampart::rivet
