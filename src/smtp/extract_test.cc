// MIME decoding of the sample mails, the three expressions, and the webhook
// document's JSON.
#include "smtp/extract.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "smtp/replies.h"
#include "testing/shell.h"

namespace rampart::smtp {
namespace {

std::string Fixture(const std::string& name) {
  const std::string path = ::rampart::testing::SourcePath("src/smtp/testdata/" + name);
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr const char* kAlertText =
    "【阿里云】尊敬的user@example.com:您的IP1.2.3.4遭受DDoS攻击，已进入黑洞。A&amp;BviaEmail";

TEST(ExtractTest, ProviderAlertInEveryEncodingGivesTheSameText) {
  for (const char* name :
       {"alert_utf8_base64.eml", "alert_gbk_qp.eml", "alert_gb18030_base64.eml"}) {
    Result<MailBodies> bodies = ParseMail(Fixture(name));
    ASSERT_TRUE(bodies.has_value()) << name;
    EXPECT_TRUE(bodies->text.empty()) << name;
    bool matched = false;
    EXPECT_EQ(ExtractNotifyText(PreferredBody(*bodies), &matched), kAlertText) << name;
    EXPECT_TRUE(matched) << name;
  }
}

TEST(ExtractTest, PlainTextMailLosesWhiteSpaceTagsAndNbsp) {
  Result<MailBodies> bodies = ParseMail(Fixture("plain.eml"));
  ASSERT_TRUE(bodies.has_value());
  EXPECT_TRUE(bodies->html.empty());
  bool matched = true;
  EXPECT_EQ(ExtractNotifyText(PreferredBody(*bodies), &matched),
            "Diskalmostfullonhost-1!say\"hi\"C:\\tempend");
  EXPECT_FALSE(matched);
}

TEST(ExtractTest, AlternativeMailPrefersHtml) {
  Result<MailBodies> bodies = ParseMail(Fixture("alternative.eml"));
  ASSERT_TRUE(bodies.has_value());
  EXPECT_EQ(bodies->text, "text part\r\n");
  EXPECT_EQ(PreferredBody(*bodies), "<p>html&nbsp;part</p>\r\n");
}

TEST(ExtractTest, MailWithoutMimeHeadersIsPlainText) {
  Result<MailBodies> bodies = ParseMail("Subject: x\r\n\r\nhello  world\r\n");
  ASSERT_TRUE(bodies.has_value());
  EXPECT_EQ(bodies->text, "hello  world\r\n");
}

TEST(ExtractTest, TextThatIsNoMessageIsAnError) {
  for (const char* text : {"", "garbage", "\x01\xff"}) {
    Result<MailBodies> bodies = ParseMail(text);
    ASSERT_FALSE(bodies.has_value()) << text;
    EXPECT_EQ(bodies.error().message(), kErrParseMessage);
  }
}

TEST(ExtractTest, CellExpressionCases) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      // A cell tag without attributes does not open the notification.
      {"<td>尊敬的 x 阿里云计算有限公司</td>", "尊敬的x阿里云计算有限公司"},
      // The match runs to the last company name that closes a cell.
      {"<td a=1>尊敬的 A 阿里云计算有限公司</td><td b=2>B 阿里云计算有限公司</td> tail",
       "【阿里云】尊敬的ABviaEmail"},
      // White space between the tag and the salutation, in all its forms.
      {"<td x>\t\r\n\f 尊敬的\n客户阿里云计算有限公司</td>", "【阿里云】尊敬的客户viaEmail"},
      // Without the closing cell the body is stripped instead.
      {"<td x> 尊敬的 客户 阿里云计算有限公司", "尊敬的客户阿里云计算有限公司"},
      // Vertical tab is not white space here; other entities stay.
      {"a\vb&lt;c&nbsp;d", "a\vb&lt;cd"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractNotifyText(c.body, nullptr), c.text) << c.body;
}

TEST(ExtractTest, WebhookDocumentEscapesWhatJsonRequires) {
  EXPECT_EQ(WebhookDocument("2026-12-21 09:00:00", "a\"b\\c\nd\re\tf\x01g/中文\x1f"),
            "{\"time\":\"2026-12-21 09:00:00\",\"data\":\"a\\\"b\\\\c\\nd\\re\\tf\\u0001g/"
            "中文\\u001f\"}");
  // Invalid UTF-8 cannot make the document invalid.
  EXPECT_EQ(WebhookDocument("t", "x\xff\xc3("), "{\"time\":\"t\",\"data\":\"x\xEF\xBF\xBD\xEF\xBF\xBD(\"}");
  EXPECT_EQ(WebhookDocument("t", std::string("a\0b", 3)), "{\"time\":\"t\",\"data\":\"a\\u0000b\"}");
}

TEST(ExtractTest, ValidUtf8RejectsOverlongsAndSurrogates) {
  EXPECT_EQ(ValidUtf8("ok 中 \xF0\x9F\x98\x80"), "ok 中 \xF0\x9F\x98\x80");
  EXPECT_EQ(ValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUtf8("\xE4\xB8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ExtractTest, LocalTimeTextIsZeroPadded24Hour) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(0), "1970-01-01 00:00:00");
  EXPECT_EQ(LocalTimeText(1798095909), "2026-12-24 07:05:09");
  EXPECT_EQ(LocalTimeText(1798138800), "2026-12-24 19:00:00");
}

}  // namespace
}  // namespace rampart::smtp
