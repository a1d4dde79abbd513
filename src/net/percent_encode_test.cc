/*
 * Checks PercentEncode against fixed texts, including a query, UTF-8 bytes and reserved
 * characters.
 */
#include "net/percent_encode.h"

#include <gtest/gtest.h>

#include <string>

namespace rampart::net {
namespace {

// The NUL row builds its string with an explicit length of 3; from a plain literal it would end
// after "a".
TEST(PercentEncodeTest, KeepsUnreservedOnly) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"hallip:\"10.1.2.3\" | select distinct devicecode limit 0, 10000",
       "hallip%3A%2210.1.2.3%22%20%7C%20select%20distinct%20devicecode%20limit%200%2C%2010000"},
      {"a+b&c=d''\xe6\xb5\x8b~_-.", "a%2Bb%26c%3Dd%27%27%E6%B5%8B~_-."},
      {"AZaz09/?#[]@!$()*;", "AZaz09%2F%3F%23%5B%5D%40%21%24%28%29%2A%3B"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rampart::net
