// RFC 3986 percent-encoding of URL query names and values.
#pragma once

#include <string>
#include <string_view>

namespace rampart::net {

// `text` with every byte but A-Z a-z 0-9 - _ . ~ written as %XX (upper-case hex); a space
// becomes %20. Any bytes, NUL included.
std::string PercentEncode(std::string_view text);

}  // namespace rampart::net
