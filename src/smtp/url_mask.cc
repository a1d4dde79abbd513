#include "smtp/url_mask.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace rampart::smtp {
namespace {

// Replaces the values of "k=v&k2=v2" with "***".
std::string MaskQuery(std::string_view query) {
  std::string out;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out += pair.empty() ? "" : "***";
    } else {
      out += pair.substr(0, eq + 1);
      out += "***";
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  return out;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

// The raw (still percent-encoded) text of `part`, or nullopt when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  CurlText owned(text, &curl_free);
  return std::string(text);
}

// A URL libcurl cannot read (and so cannot tell the parts of), as far as it can be shown
// safely: up to its first '?' or '#', with "***" for what follows and for any user-info.
std::string MaskUnreadable(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  std::string_view shown = url.substr(0, cut);
  std::string out;
  if (const size_t at = shown.rfind('@'); at != std::string_view::npos) {
    const size_t scheme = shown.find("://");
    const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    out.append(shown.substr(0, start)).append("***");
    shown.remove_prefix(at);
  }
  out.append(shown);
  if (cut != std::string_view::npos) out.append(1, url[cut]).append("***");
  return out;
}

}  // namespace

std::string MaskUrl(std::string_view url) {
  if (url.empty()) return "";
  UrlHandle parsed(curl_url(), &curl_url_cleanup);
  if (parsed == nullptr) return MaskUnreadable(url);
  // Any scheme, the path as written: only the secret parts are to change.
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return MaskUnreadable(url);
  }
  bool masked = false;
  auto replace = [&](CURLUPart part, const std::string& value) {
    masked = true;
    return curl_url_set(parsed.get(), part, value.c_str(), 0) == CURLUE_OK;
  };
  bool ok = true;
  if (Part(parsed.get(), CURLUPART_PASSWORD)) ok &= replace(CURLUPART_PASSWORD, "***");
  if (std::optional<std::string> query = Part(parsed.get(), CURLUPART_QUERY); query && !query->empty()) {
    ok &= replace(CURLUPART_QUERY, MaskQuery(*query));
  }
  if (Part(parsed.get(), CURLUPART_FRAGMENT)) ok &= replace(CURLUPART_FRAGMENT, "***");
  if (!masked) return text;  // nothing secret: the URL as given, not as libcurl would write it
  std::optional<std::string> out;
  if (ok) out = Part(parsed.get(), CURLUPART_URL);
  return out ? *out : MaskUnreadable(url);
}

std::string FormatMailsForLog(const std::map<std::string, std::string>& mails) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [mailbox, url] : mails) {  // std::map: ascending byte order
    if (!first) out += ' ';
    first = false;
    out += mailbox;
    out += ':';
    out += MaskUrl(url);
  }
  out += ']';
  return out;
}

}  // namespace rampart::smtp
