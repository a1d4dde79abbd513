// From a received mail to the webhook document: the MIME bodies (GMime),
// the notification text cut out with three fixed expressions (RE2), and the
// {"time","data"} JSON document. Thread-safe: no shared mutable state.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/result.h"

namespace rampart::smtp {

struct MailBodies {
  std::string html;  // the first inline text/html part, decoded to UTF-8; empty if none
  std::string text;  // the first inline text/plain part, decoded to UTF-8; empty if none
};

// Parses a whole message: each body decoded from its transfer encoding
// (base64, quoted-printable, 7bit/8bit) and converted from its charset
// (GBK, GB18030, UTF-8, ...) to UTF-8; bytes that are not valid UTF-8 after
// conversion become U+FFFD. Error: kErrParseMessage when the text is no message.
Result<MailBodies> ParseMail(std::string_view message);

// The HTML body when it is not empty, else the plain-text body.
const std::string& PreferredBody(const MailBodies& bodies);

// The text relayed for `body`. When the body holds the provider's
// notification cell (exactly one match of the cell expression), the cell
// without tags, "&nbsp;", white space and company name, framed by
// "【阿里云】" and "viaEmail"; `*matched` is set to true. Otherwise the body
// without tags, "&nbsp;" and white space.
std::string ExtractNotifyText(std::string_view body, bool* matched);

// `text` as a JSON string body (without the quotes): quotation mark, reverse
// solidus and U+0000..U+001F escaped, everything else as is. Invalid UTF-8
// becomes U+FFFD so that the document is always valid JSON.
void AppendJsonText(std::string& out, std::string_view text);

// {"time":"<time>","data":"<data>"} without spaces.
std::string WebhookDocument(std::string_view time, std::string_view data);

// `t` in local time as "YYYY-MM-DD hh:mm:ss".
std::string LocalTimeText(std::time_t t);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string ValidUtf8(std::string_view text);

}  // namespace rampart::smtp
