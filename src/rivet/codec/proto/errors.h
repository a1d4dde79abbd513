// Error values of the Header codec. Decoding errors are InvalidArgument;
// a truncated input is ErrUnexpectedEOF() (rivet/io.h).
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace rampart::rivet {

inline constexpr std::string_view kErrInvalidLengthText = "proto: negative length found during unmarshaling";
inline constexpr std::string_view kErrIntOverflowText = "proto: integer overflow";
inline constexpr std::string_view kErrUnexpectedEndOfGroupText = "proto: unexpected end of group";

inline Status ErrInvalidLengthHeader() { return Status::InvalidArgument(std::string(kErrInvalidLengthText)); }
inline Status ErrIntOverflowHeader() { return Status::InvalidArgument(std::string(kErrIntOverflowText)); }
inline Status ErrUnexpectedEndOfGroupHeader() {
  return Status::InvalidArgument(std::string(kErrUnexpectedEndOfGroupText));
}

}  // namespace rampart::rivet
