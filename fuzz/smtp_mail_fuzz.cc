// A received message through the relay's DATA path: MIME parsing with
// transfer and charset decoding, choice of body, notification-text
// extraction and the webhook document. Checks: decoded bodies are valid
// UTF-8, and the document is valid JSON whose "data" member is exactly the
// extracted text (invalid UTF-8 replaced). The raw input also goes through
// the extraction and the JSON string writer directly, as a body that skipped
// MIME decoding would.
#include <simdjson.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "smtp/extract.h"

namespace {

bool ValidUtf8(std::string_view s) { return simdjson::validate_utf8(s.data(), s.size()); }

void CheckDocument(std::string_view text) {
  const std::string doc = rampart::smtp::WebhookDocument("2026-01-02 03:04:05", text);
  simdjson::dom::parser parser;
  simdjson::padded_string padded(doc);
  simdjson::dom::element root;
  FUZZ_CHECK(!parser.parse(padded).get(root));
  std::string_view data;
  FUZZ_CHECK(!root["data"].get_string().get(data));
  FUZZ_CHECK(data == rampart::smtp::ValidUtf8(text));
  std::string_view time;
  FUZZ_CHECK(!root["time"].get_string().get(time));
  FUZZ_CHECK(time == "2026-01-02 03:04:05");
}

void Extract(std::string_view body) {
  bool matched = false;
  std::string text = rampart::smtp::ExtractNotifyText(body, &matched);
  if (matched) FUZZ_CHECK(text.ends_with("viaEmail"));
  CheckDocument(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rampart::fuzz::AsText(data, size);
  rampart::Result<rampart::smtp::MailBodies> bodies = rampart::smtp::ParseMail(in);
  if (bodies.has_value()) {
    FUZZ_CHECK(ValidUtf8(bodies->html));
    FUZZ_CHECK(ValidUtf8(bodies->text));
    Extract(rampart::smtp::PreferredBody(*bodies));
  }
  Extract(in);
  FUZZ_CHECK(ValidUtf8(rampart::smtp::ValidUtf8(in)));
  return 0;
}
