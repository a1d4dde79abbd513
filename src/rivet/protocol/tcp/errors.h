// Error texts of the TCP frame protocol.
#pragma once

#include <string_view>

namespace rampart::rivet {

inline constexpr std::string_view kErrReadPrefixText = "failed to read tcp message prefix";
// "protocol invalid, %d, %v, %v": bytes read (4), byte 0, byte 1 in decimal.
inline constexpr std::string_view kErrProtocolInvalidText = "protocol invalid";
inline constexpr std::string_view kErrProtocolTypeText = "protocol type invalid";
inline constexpr std::string_view kErrMessageLengthText = "message length invalid";
// A header length larger than the frame's total length minus 12.
inline constexpr std::string_view kErrHeaderLengthText = "message header length invalid";
inline constexpr std::string_view kErrEncodeText = "failed to encode message";
// Header plus body beyond what the 32-bit total length can express.
inline constexpr std::string_view kErrFrameTooLargeText = "frame too large";

}  // namespace rampart::rivet
