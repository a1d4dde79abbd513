// Parsing of SMTP command lines: the verb, MAIL/RCPT paths with their ESMTP
// parameters, and AUTH PLAIN responses. Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rampart::smtp {

struct CommandLine {
  std::string verb;  // upper-cased
  std::string arg;   // the rest of the line after one or more spaces, trailing blanks removed
};

// Splits "VERB arg..." (the line without its CRLF). The verb is upper-cased ASCII.
CommandLine ParseCommandLine(std::string_view line);

// A MAIL FROM or RCPT TO argument: the path as the client wrote it (with its
// angle brackets when it used them, e.g. "<a@b>" or "<>") and its parameters
// as (upper-cased keyword, value) pairs; a parameter without "=" has an empty value.
struct PathArg {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
};

// Parses the argument of MAIL ("FROM:...") or RCPT ("TO:..."), `keyword` being
// "FROM" or "TO" (matched case-insensitively). Blanks after the colon are
// allowed. Returns nullopt when the keyword, the colon or the path is missing,
// or a bracketed path is not closed.
std::optional<PathArg> ParsePathArg(std::string_view arg, std::string_view keyword);

// Standard base64 (RFC 4648, padding required); nullopt on any other input.
std::optional<std::string> DecodeBase64(std::string_view text);

// A decoded SASL PLAIN response "authzid NUL authcid NUL passwd".
struct PlainCredentials {
  std::string authorization_id;
  std::string username;
  std::string password;
};

// nullopt unless the response has exactly three NUL-separated fields.
std::optional<PlainCredentials> ParsePlainResponse(std::string_view decoded);

// ASCII upper-casing.
std::string ToUpperAscii(std::string_view text);

}  // namespace rampart::smtp
