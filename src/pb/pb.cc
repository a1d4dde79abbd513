/*
 * Encodes and decodes two small messages in the Protocol Buffers wire format and prints them as
 * text. Unmarshal runs Walk, which offers each field to the message's lambda and collects those it
 * does not know in unknown_. Marshalling fills the buffer from its end towards its start, so the
 * code puts the last field first and the unknown bytes end up behind the known ones. Size and
 * MarshalToSizedBuffer must skip the same empty or zero fields, or the computed length no longer
 * matches the bytes written.
 */
#include "pb/pb.h"

#include <string>

#include "rivet/codec/proto/wire.h"

namespace rampart::pb {

namespace wire = rivet::internal;

namespace {

// A key is the field number shifted left by 3 plus the wire type: field 1 with type 2
// (length-delimited) is 0x0A, field 2 with type 2 is 0x12, and field 1 with type 0 (varint) is
// 0x08.
constexpr uint8_t kKeyIP = 0x0A;
constexpr uint8_t kKeyExt = 0x12;
constexpr uint8_t kKeyStatus = 0x08;
constexpr uint8_t kKeyMsg = 0x12;

Status ReadText(std::string_view data, size_t& p, std::string& out) {
  RIVET_WIRE_TRY(wire::ReadText(data, p, out));
  return Status::Ok();
}

// Walks `data` field by field; `field` handles known field numbers and
// returns false for unknown ones, which are skipped and kept.
template <class OnField>
Status Walk(std::string_view data, std::string_view message, std::string& unknown, OnField field) {
  size_t p = 0;
  while (p < data.size()) {
    // Remembers where the key starts, because p has moved past it by the time SkipUnknown has to
    // keep the field.
    const size_t key_at = p;
    uint64_t raw;
    RIVET_WIRE_TRY(wire::ReadVarint(data, p, raw));
    const wire::FieldKey k = wire::SplitKey(raw);
    RETURN_IF_ERROR(wire::CheckFieldKey(message, k));
    bool known = false;
    RETURN_IF_ERROR(field(k, p, known));
    if (!known) RETURN_IF_ERROR(wire::SkipUnknown(data, key_at, p, unknown));
  }
  return Status::Ok();
}

}  // namespace

void IPDisable::Reset() {
  ip_.clear();
  ext_.clear();
  unknown_.clear();
}

size_t IPDisable::Size() const {
  size_t n = unknown_.size();
  if (!ip_.empty()) n += wire::BytesFieldSize(ip_.size());
  if (!ext_.empty()) n += wire::BytesFieldSize(ext_.size());
  return n;
}

// The message ends at the end of `buf`, which needs room for Size() bytes. The result is the
// number of bytes written, so in a larger buffer the message starts that far before the end.
size_t IPDisable::MarshalToSizedBuffer(std::span<char> buf) const {
  char* const end = buf.data() + buf.size();
  char* p = wire::PutBytesBackward(end, unknown_);
  if (!ext_.empty()) p = wire::PutBytesFieldBackward(p, kKeyExt, ext_);
  if (!ip_.empty()) p = wire::PutBytesFieldBackward(p, kKeyIP, ip_);
  return static_cast<size_t>(end - p);
}

// Does not clear the message first: a field missing from `data` keeps its earlier value unless the
// caller runs Reset.
Status IPDisable::Unmarshal(std::string_view data) {
  return Walk(data, "IPDisable", unknown_, [&](const wire::FieldKey& k, size_t& p, bool& known) -> Status {
    if (k.number == 1 || k.number == 2) {
      known = true;
      if (k.wire_type != 2) return wire::WrongWireType(k.wire_type, k.number == 1 ? "IP" : "Ext");
      return ReadText(data, p, k.number == 1 ? ip_ : ext_);
    }
    return Status::Ok();
  });
}

void ReplyIPDisable::Reset() {
  status_ = 0;
  msg_.clear();
  unknown_.clear();
}

size_t ReplyIPDisable::Size() const {
  size_t n = unknown_.size();
  // Negative values are widened with their sign to 64 bits: ten bytes.
  if (status_ != 0) n += 1 + wire::VarintSize(static_cast<uint64_t>(static_cast<int64_t>(status_)));
  if (!msg_.empty()) n += wire::BytesFieldSize(msg_.size());
  return n;
}

size_t ReplyIPDisable::MarshalToSizedBuffer(std::span<char> buf) const {
  char* const end = buf.data() + buf.size();
  char* p = wire::PutBytesBackward(end, unknown_);
  if (!msg_.empty()) p = wire::PutBytesFieldBackward(p, kKeyMsg, msg_);
  if (status_ != 0) {
    // Widened the same way as in Size, so that the two agree on the length.
    p = wire::PutVarintFieldBackward(p, kKeyStatus, static_cast<uint64_t>(static_cast<int64_t>(status_)));
  }
  return static_cast<size_t>(end - p);
}

Status ReplyIPDisable::Unmarshal(std::string_view data) {
  return Walk(data, "ReplyIPDisable", unknown_, [&](const wire::FieldKey& k, size_t& p, bool& known) -> Status {
    if (k.number == 1) {
      known = true;
      if (k.wire_type != 0) return wire::WrongWireType(k.wire_type, "Status");
      uint64_t v;
      RIVET_WIRE_TRY(wire::ReadVarint(data, p, v));
      // Keeping the low 32 bits undoes the sign extension: -1 arrives as 64 one bits, is cut to
      // 0xFFFFFFFF and becomes -1 again.
      status_ = static_cast<int32_t>(static_cast<uint32_t>(v));
      return Status::Ok();
    }
    if (k.number == 2) {
      known = true;
      if (k.wire_type != 2) return wire::WrongWireType(k.wire_type, "Msg");
      return ReadText(data, p, msg_);
    }
    return Status::Ok();
  });
}

// Shows only non-empty fields, with a space between two of them; unknown fields are left out.
std::string IPDisable::String() const {
  std::string out;
  if (!ip_.empty()) {
    out += "IP:";
    wire::AppendQuoted(out, ip_);
  }
  if (!ext_.empty()) {
    if (!out.empty()) out += ' ';
    out += "Ext:";
    wire::AppendQuoted(out, ext_);
  }
  return out;
}

std::string ReplyIPDisable::String() const {
  std::string out;
  if (status_ != 0) out += "Status:" + std::to_string(status_);
  if (!msg_.empty()) {
    if (!out.empty()) out += ' ';
    out += "Msg:";
    wire::AppendQuoted(out, msg_);
  }
  return out;
}

}  // namespace rampart::pb
