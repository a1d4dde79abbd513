/*
 * Turns the text of SMTP lines into values and refuses malformed input with nullopt.
 * ParseCommandLine splits off the verb, and the remaining argument goes to ParsePathArg for a mail
 * path or through DecodeBase64 to ParsePlainResponse for a login. Views are used while scanning,
 * but the results own their strings and so outlive the input line.
 */
#include "smtp/command.h"

#include <array>
#include <cstdint>

namespace rampart::smtp {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Maps each byte to its 6-bit value at compile time. Bytes outside the alphabet hold -1, and "="
// is one of them, so DecodeBase64 must deal with padding before the lookup.
constexpr std::array<int8_t, 256> MakeBase64Table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kBase64 = MakeBase64Table();

}  // namespace

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test leaves non-ASCII bytes alone and does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

CommandLine ParseCommandLine(std::string_view line) {
  line = TrimBlanks(line);
  // For a blank line end stays 0, which gives an empty verb and an empty argument rather than an
  // error.
  size_t end = 0;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  CommandLine cmd;
  cmd.verb = ToUpperAscii(line.substr(0, end));
  cmd.arg = std::string(TrimBlanks(line.substr(end)));
  return cmd;
}

std::optional<PathArg> ParsePathArg(std::string_view arg, std::string_view keyword) {
  // Asks for the keyword plus one character, so that front() below has something to read once the
  // keyword is removed.
  if (arg.size() < keyword.size() + 1) return std::nullopt;
  // Only the input is upper-cased, so the caller must pass the keyword in upper case.
  if (ToUpperAscii(arg.substr(0, keyword.size())) != keyword) return std::nullopt;
  arg.remove_prefix(keyword.size());
  if (arg.front() != ':') return std::nullopt;
  arg = TrimBlanks(arg.substr(1));
  if (arg.empty()) return std::nullopt;

  PathArg out;
  size_t path_end;
  // A bracketed path runs to the first ">" and may contain blanks; a bare one ends at the first
  // blank.
  if (arg.front() == '<') {
    path_end = arg.find('>');
    if (path_end == std::string_view::npos) return std::nullopt;
    ++path_end;
  } else {
    path_end = 0;
    while (path_end < arg.size() && !IsBlank(arg[path_end])) ++path_end;
  }
  out.path = std::string(arg.substr(0, path_end));
  std::string_view rest = TrimBlanks(arg.substr(path_end));
  if (!rest.empty() && path_end < arg.size() && !IsBlank(arg[path_end])) {
    return std::nullopt;  // "<a@b>X": parameters must be separated by a blank
  }
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end])) ++end;
    std::string_view param = rest.substr(0, end);
    // Splits at the first "=", so "K=a=b" gives the keyword K and the value "a=b".
    size_t eq = param.find('=');
    if (eq == std::string_view::npos) {
      out.params.emplace_back(ToUpperAscii(param), "");
    } else {
      out.params.emplace_back(ToUpperAscii(param.substr(0, eq)), std::string(param.substr(eq + 1)));
    }
    rest = TrimBlanks(rest.substr(end));
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only in the last group, only at its end.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      // Without the cast, a byte above 127 would be a negative index wherever char is signed.
      v[j] = kBase64[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes, and each "=" takes one byte off the end.
    // "AQ==" has the values 0 and 16, so n is 65536 and the single byte written is 1.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

std::optional<PlainCredentials> ParsePlainResponse(std::string_view decoded) {
  size_t first = decoded.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = decoded.find('\0', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // A third NUL would mean a fourth field. Empty fields pass here; the caller judges their
  // contents.
  if (decoded.find('\0', second + 1) != std::string_view::npos) return std::nullopt;
  PlainCredentials c;
  c.authorization_id = std::string(decoded.substr(0, first));
  c.username = std::string(decoded.substr(first + 1, second - first - 1));
  c.password = std::string(decoded.substr(second + 1));
  return c;
}

}  // namespace rampart::smtp
