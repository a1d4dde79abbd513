// Masking of webhook URLs for log lines: their query strings carry tokens.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace rampart::smtp {

// `url` with every query value replaced by "***" (keys kept, so an operator
// still sees which URL it is) and a password in the user-info masked the same
// way: "https://h/send?access_token=abc&x=1" -> "https://h/send?access_token=***&x=***".
// Read with libcurl's URL parser; a URL with something masked is written back by it (so
// "http://u:p@h" becomes "http://u:***@h/"), one without is returned as given. A text
// it cannot read is shown up to its first '?' or '#', with its user-info masked.
std::string MaskUrl(std::string_view url);

// A mailbox table as "map[a:URL b:URL]": entries in ascending byte order of
// the mailbox, separated by single blanks, each URL masked.
std::string FormatMailsForLog(const std::map<std::string, std::string>& mails);

}  // namespace rampart::smtp
