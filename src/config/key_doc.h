// The configuration reference, made from the known-keys table (config/known_keys.h): the
// rows of the configuration table in docs/configuration.md and the man page rampart.yaml(5), so
// that the parser, the docs and the man page name the same keys with the same words. Pure
// functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/known_keys.h"

namespace rampart::config {

// "| `redis.addr` | text | empty | Redis address, ... |": docs/configuration.md's row of `key`.
std::string MarkdownRow(const KnownKey& key);

// The keys without their description, each as a line saying what to add where; empty
// when every key but the records has one.
std::vector<std::string> MissingDescriptions();

// The troff source of rampart.yaml(5) for `version`: every key in table order (records only
// when described).
std::string ManPage(std::string_view version);

}  // namespace rampart::config
