/*
 * Turns a raw mail into the one string a webhook receives. ParseMail collects at most one HTML and
 * one plain body, PreferredBody picks one, ExtractNotifyText strips it down and WebhookDocument
 * wraps the result with a time. UTF-8 is checked both when a part is decoded and when JSON is
 * written, so WebhookDocument also copes with text that never passed through ParseMail.
 */
#include "smtp/extract.h"

#include <gmime/gmime.h>
#include <re2/re2.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/json_escape.h"
#include "smtp/replies.h"

namespace rampart::smtp {
namespace {

void InitGMimeOnce() {
  // GMime must be initialised before other calls to it; concurrent first callers wait here until
  // that is done.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Decodes a part's content: transfer encoding off, charset to UTF-8.
std::string DecodePart(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return std::string();
  GMimeStream* mem = g_mime_stream_mem_new();
  // sink stays mem itself unless a charset filter is put in front, which decides whether there is
  // a second stream to release below.
  GMimeStream* sink = mem;
  const char* charset =
      g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset != nullptr && g_ascii_strcasecmp(charset, "utf-8") != 0 &&
      g_ascii_strcasecmp(charset, "us-ascii") != 0) {
    // Mails labelled GB2312 often carry GBK characters; GB18030 covers both.
    if (g_ascii_strcasecmp(charset, "gb2312") == 0) charset = "GB18030";
    GMimeFilter* filter = g_mime_filter_charset_new(charset, "UTF-8");
    // An unknown charset yields no filter: the bytes are written unconverted, and ValidUtf8 at the
    // end replaces what is not UTF-8.
    if (filter != nullptr) {
      sink = g_mime_stream_filter_new(mem);
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(sink), filter);
      g_object_unref(filter);
    }
  }
  g_mime_data_wrapper_write_to_stream(content, sink);
  // Pushes out bytes the filter still holds, which would otherwise be missing from mem.
  g_mime_stream_flush(sink);
  if (sink != mem) g_object_unref(sink);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return ValidUtf8(out);
}

struct Walk {
  MailBodies bodies;
  bool have_html = false;
  bool have_text = false;
};

void VisitPart(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
  auto* walk = static_cast<Walk*>(data);
  if (!GMIME_IS_PART(object)) return;
  GMimePart* part = GMIME_PART(object);
  if (g_mime_part_is_attachment(part)) return;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return;
  if (!walk->have_html && g_mime_content_type_is_type(type, "text", "html")) {
    // The flag, not the string, marks the slot as taken, so an empty first HTML part still shuts
    // out later ones and PreferredBody then falls back to the text.
    walk->have_html = true;
    walk->bodies.html = DecodePart(part);
  } else if (!walk->have_text && g_mime_content_type_is_type(type, "text", "plain")) {
    walk->have_text = true;
    walk->bodies.text = DecodePart(part);
  }
}

RE2::Options RegexOptions() {
  RE2::Options options;  // UTF-8, leftmost-first, greedy
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);  // bodies up to the 1 MiB message limit stay on the DFA
  return options;
}

// The provider's notification cell, from a cell tag with attributes to the
// last company name closing a cell.
const RE2& CellExpression() {
  // [^>]+ needs at least one character after "<td", so a bare "<td>" does not match; the greedy
  // [\s\S]+ crosses line breaks and later cells.
  static const RE2 re("<td[^>]+>[\\s]*尊敬的[\\s\\S]+阿里云计算有限公司</td>", RegexOptions());
  return re;
}
// Tags, non-breaking-space entities, white space and the company name.
const RE2& CellStripExpression() {
  static const RE2 re("(<[^>]+>|&nbsp;|\\s|阿里云计算有限公司)", RegexOptions());
  return re;
}
// Tags, non-breaking-space entities and white space.
const RE2& BodyStripExpression() {
  static const RE2 re("(<[^>]+>|&nbsp;|\\s)", RegexOptions());
  return re;
}

void AppendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms and values past the Unicode limit: F4 90 80 80 passes the lead-byte
  // test but adds up to 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

// Appends the UTF-8 sequence that starts at text[i] (one byte for ASCII), or U+FFFD for a byte
// that starts no valid sequence; returns where the next one starts.
size_t AppendSequence(std::string& out, std::string_view text, size_t i) {
  const size_t n = Utf8SequenceLength(text, i);
  if (n == 0) {
    AppendReplacement(out);
    // Moves on by one byte only, so a good sequence right after a bad byte is kept; ED A0 80, a
    // surrogate, becomes three U+FFFD.
    return i + 1;
  }
  out.append(text.data() + i, n);
  return i + n;
}

}  // namespace

Result<MailBodies> ParseMail(std::string_view message) {
  InitGMimeOnce();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* parsed = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (parsed == nullptr) return Status::DataLoss(std::string(kErrParseMessage));
  Walk walk;
  g_mime_message_foreach(parsed, VisitPart, &walk);
  g_object_unref(parsed);
  return std::move(walk.bodies);
}

const std::string& PreferredBody(const MailBodies& bodies) {
  return bodies.html.empty() ? bodies.text : bodies.html;
}

std::string ExtractNotifyText(std::string_view body, bool* matched) {
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece cell;
  size_t matches = 0;
  if (CellExpression().Match(input, 0, input.size(), RE2::UNANCHORED, &cell, 1)) {
    matches = 1;
    // cell points into body, so the pointer difference is its offset: a 60-byte cell at offset 10
    // gives 70, where the search for a second match starts.
    size_t after = static_cast<size_t>(cell.data() - input.data()) + cell.size();
    if (CellExpression().Match(input, after, input.size(), RE2::UNANCHORED, nullptr, 0)) {
      matches = 2;
    }
  }
  if (matches == 1) {
    std::string text(cell.data(), cell.size());
    RE2::GlobalReplace(&text, CellStripExpression(), "");
    if (matched != nullptr) *matched = true;
    return "【阿里云】" + text + "viaEmail";
  }
  std::string text(body);
  RE2::GlobalReplace(&text, BodyStripExpression(), "");
  if (matched != nullptr) *matched = false;
  return text;
}

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) i = AppendSequence(out, text, i);
  return out;
}

void AppendJsonText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t ascii = i;
    while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) ++ascii;
    // ASCII is passed on as one run, possibly empty, and other bytes go through the UTF-8 check:
    // "a中b" is written as "a", "中", "b".
    AppendJsonEscaped(out, text.substr(i, ascii - i));
    i = ascii < text.size() ? AppendSequence(out, text, ascii) : ascii;
  }
}

std::string WebhookDocument(std::string_view time, std::string_view data) {
  std::string doc;
  // The fixed text takes 21 bytes, within the 24; the extra tenth leaves room for escapes, and
  // beyond that the string simply grows.
  doc.reserve(24 + time.size() + data.size() * 11 / 10);
  doc += "{\"time\":\"";
  AppendJsonText(doc, time);
  doc += "\",\"data\":\"";
  AppendJsonText(doc, data);
  doc += "\"}";
  return doc;
}

std::string LocalTimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  // A four-digit year gives 19 characters, well inside buf; n leaves out the terminating zero.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buf, n);
}

}  // namespace rampart::smtp
