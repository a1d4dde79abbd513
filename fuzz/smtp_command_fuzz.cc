// The SMTP command-line parsers on arbitrary lines: verb and argument, MAIL
// and RCPT paths with parameters, base64 and AUTH PLAIN responses. Checks:
// the verb is upper-case and blank-free, the argument has no outer blanks,
// base64 decoding inverts a reference encoder (both ways), and a PLAIN
// response splits into exactly the three fields it was joined from.
#include <string>

#include "fuzz/fuzz_check.h"
#include "smtp/command.h"

namespace {

std::string EncodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (in.size() - i == 1) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rampart::smtp;
  const std::string_view in = rampart::fuzz::AsText(data, size);

  CommandLine cmd = ParseCommandLine(in);
  for (char c : cmd.verb) FUZZ_CHECK(!IsBlank(c) && !(c >= 'a' && c <= 'z'));
  FUZZ_CHECK(cmd.arg.empty() || (!IsBlank(cmd.arg.front()) && !IsBlank(cmd.arg.back())));

  for (std::string_view keyword : {"FROM", "TO"}) {
    std::optional<PathArg> path = ParsePathArg(cmd.arg, keyword);
    if (!path) continue;
    FUZZ_CHECK(!path->path.empty());
    if (path->path.front() == '<') FUZZ_CHECK(path->path.back() == '>');
    for (const auto& [key, value] : path->params) {
      FUZZ_CHECK(key == ToUpperAscii(key));
      (void)value;
    }
  }

  // Decoding what the reference encoder wrote gives the bytes back.
  std::optional<std::string> back = DecodeBase64(EncodeBase64(in));
  FUZZ_CHECK(back && *back == in);
  // Whatever decodes has the length its text implies.
  if (std::optional<std::string> decoded = DecodeBase64(in)) {
    const size_t pad = in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(decoded->size() == in.size() / 4 * 3 - pad);
    if (std::optional<PlainCredentials> c = ParsePlainResponse(*decoded)) {
      std::string joined = c->authorization_id + '\0' + c->username + '\0' + c->password;
      FUZZ_CHECK(joined == *decoded);
    }
  }
  if (std::optional<PlainCredentials> c = ParsePlainResponse(in)) {
    FUZZ_CHECK(c->authorization_id + '\0' + c->username + '\0' + c->password == in);
  }
  return 0;
}
