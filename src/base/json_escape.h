// Writing JSON string literals (RFC 8259) for the request bodies and documents the
// daemon builds by hand.
#pragma once

#include <string>
#include <string_view>

namespace rampart {

// Appends `s` as the body of a JSON string, without the quotation marks: quotation mark,
// reverse solidus and U+0000..U+001F escaped (as \n, \t and the like where JSON has a short
// form, else \u00XX), every other byte as it is.
void AppendJsonEscaped(std::string& out, std::string_view s);

// Appends `s` as a JSON string literal, quotation marks included.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace rampart
