// Masking of webhook URLs for log lines: their query strings carry tokens.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace rampart::smtp {

// `url` with every query value replaced by "***" (keys kept, so an operator
// still sees which URL it is) and a password in the user-info masked the same
// way: "https://h/send?access_token=abc&x=1" -> "https://h/send?access_token=***&x=***".
std::string MaskUrl(std::string_view url);

// A mailbox table as "map[a:URL b:URL]": entries in ascending byte order of
// the mailbox, separated by single blanks, each URL masked.
std::string FormatMailsForLog(const std::map<std::string, std::string>& mails);

}  // namespace rampart::smtp
