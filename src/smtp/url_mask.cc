#include "smtp/url_mask.h"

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

}  // namespace

std::string MaskUrl(std::string_view url) {
  std::string_view fragment;
  if (size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    url = url.substr(0, q);
    has_query = true;
  }
  std::string out;
  // "scheme://user:password@host/...": mask the password.
  size_t authority = url.find("://");
  size_t start = authority == std::string_view::npos ? 0 : authority + 3;
  size_t end = url.find('/', start);
  std::string_view host_part = url.substr(start, end == std::string_view::npos ? url.npos
                                                                               : end - start);
  size_t at = host_part.rfind('@');
  size_t colon = at == std::string_view::npos ? std::string_view::npos : host_part.find(':');
  if (colon != std::string_view::npos && colon < at) {
    out += url.substr(0, start + colon + 1);
    out += "***";
    out += url.substr(start + at);
  } else {
    out += url;
  }
  if (has_query) {
    out += '?';
    out += MaskQuery(query);
  }
  if (!fragment.empty()) out += "#***";
  return out;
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
