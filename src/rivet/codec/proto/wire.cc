/*
 * Turns the outcome codes of the inline readers into Status values, checks field keys and steps
 * over unknown fields. SkipUnknown goes back to the field's key, lets SkipField measure the whole
 * field, and only then checks that length against the data, copies the bytes and moves the cursor.
 * When it fails, the cursor and the collected unknown bytes stay as they were.
 */
#include "rivet/codec/proto/wire.h"

#include <string>

namespace rampart::rivet::internal {

Status WireStatus(int code) {
  switch (code) {
    case kWireOverflow:
      return ErrIntOverflowHeader();
    case kWireEOF:
      return ErrUnexpectedEOF();
    case kWireInvalidLength:
      return ErrInvalidLengthHeader();
    default:
      return Status::Internal("wire: unknown code");
  }
}

Result<int64_t> SkipField(std::string_view data) {
  const size_t l = data.size();
  size_t q = 0;  // may run past l for fixed and length-delimited fields
  int depth = 0;
  while (q < l) {
    uint64_t key;
    RIVET_WIRE_TRY(ReadVarint(data, q, key));
    int wire_type = static_cast<int>(key & 7);
    switch (wire_type) {
      case 0: {
        uint64_t ignored;
        RIVET_WIRE_TRY(ReadVarint(data, q, ignored));
        break;
      }
      case 1:
        q += 8;
        break;
      case 2: {
        uint64_t raw;
        RIVET_WIRE_TRY(ReadVarint(data, q, raw));
        int64_t len = static_cast<int64_t>(raw);
        if (len < 0) return ErrInvalidLengthHeader();
        // Keeps q + len within int64, the type of the result; the sum may still lie past the end
        // of data.
        if (static_cast<uint64_t>(len) > static_cast<uint64_t>(INT64_MAX) - q) return ErrInvalidLengthHeader();
        q += static_cast<size_t>(len);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return ErrUnexpectedEndOfGroupHeader();
        --depth;
        break;
      case 5:
        q += 4;
        break;
      default:
        return Status::InvalidArgument("proto: illegal wireType " + std::to_string(wire_type));
    }
    // At depth 0 one whole field is over. Key 0D (fixed32) with two bytes behind it gives 5 for a
    // view of 3 bytes; inside a group such an overrun ends the loop and gives the EOF error.
    if (depth == 0) return static_cast<int64_t>(q);
  }
  return ErrUnexpectedEOF();
}

Status CheckFieldKey(std::string_view message, const FieldKey& k) {
  if (k.wire_type == 4) {
    return Status::InvalidArgument("proto: " + std::string(message) + ": wiretype end group for non-group");
  }
  // The number was narrowed to int32, so besides field 0 this also refuses key 2^34, whose number
  // 2^31 turns negative.
  if (k.number <= 0) {
    return Status::InvalidArgument("proto: " + std::string(message) + ": illegal tag " + std::to_string(k.number) +
                                   " (wire type " + std::to_string(k.key) + ")");
  }
  return Status::Ok();
}

Status WrongWireType(int wire_type, std::string_view field) {
  return Status::InvalidArgument("proto: wrong wireType = " + std::to_string(wire_type) + " for field " +
                                 std::string(field));
}

Status SkipUnknown(std::string_view data, size_t start, size_t& p, std::string& unknown) {
  ASSIGN_OR_RETURN(int64_t n, SkipField(data.substr(start)));
  if (n < 0) return ErrInvalidLengthHeader();
  // The subtraction cannot wrap: substr above throws for a start past the end.
  if (static_cast<uint64_t>(n) > data.size() - start) return ErrUnexpectedEOF();
  unknown.append(data.substr(start, static_cast<size_t>(n)));
  p = start + static_cast<size_t>(n);
  return Status::Ok();
}

}  // namespace rampart::rivet::internal
