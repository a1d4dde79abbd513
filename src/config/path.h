// Path helpers for finding the configuration beside the executable.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace rampart::config {

// Lexically cleans a path: drops "." and empty elements, resolves ".." against
// the elements before it. Symbolic links are not looked at.
std::string CleanPath(std::string_view path);

// The absolute, clean directory of a program path as received in argv[0]:
// its last element dropped ("." when it has no directory part), made absolute
// against the current working directory.
Result<std::string> ProgramDir(std::string_view argv0);

}  // namespace rampart::config
