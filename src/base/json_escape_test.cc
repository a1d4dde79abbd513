/*
 * Runs one table of inputs through both functions, so that the quoted form must equal the bare
 * form between quotation marks.
 */
#include "base/json_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace rampart {
namespace {

TEST(JsonEscapeTest, EscapesWhatJsonRequiresAndNothingElse) {
  // `in` is a std::string because one case starts with a NUL byte, where a C string would end.
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"plain text / 中文", "plain text / 中文"},
      {"\"q\" \\", "\\\"q\\\" \\\\"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\0\x01\x1f\x20\x7f", 5), "\\u0000\\u0001\\u001f \x7f"},
      {"\xff\xc3(", "\xff\xc3("},  // bytes above 0x7f are the caller's to check
  };
  for (const auto& c : cases) {
    std::string out = "<";
    AppendJsonEscaped(out, c.in);
    EXPECT_EQ(out, std::string("<") + c.want) << c.in;
    std::string quoted;
    AppendJsonString(quoted, c.in);
    EXPECT_EQ(quoted, std::string("\"") + c.want + "\"") << c.in;
  }
}

}  // namespace
}  // namespace rampart
