#include "net/percent_encode.h"

#include <curl/curl.h>

#include <memory>
#include <new>

namespace rampart::net {

std::string PercentEncode(std::string_view text) {
  if (text.empty()) return "";  // a length of 0 would make libcurl take strlen()
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  if (escaped == nullptr) throw std::bad_alloc();
  return escaped.get();
}

}  // namespace rampart::net
