// The log-service client's lenient JSON decoding on arbitrary text, into a
// tree and into a struct with every supported member kind. Checks: the tree
// parses exactly when simdjson's DOM parser accepts the text; a struct
// decode never fails on well-formed JSON except with a type error, and on
// malformed JSON it fails and leaves the target as it was.
#include <simdjson.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "logstore/json_decode.h"

namespace {

struct Inner {
  std::string name;
  int32_t count = 0;
  bool operator==(const Inner&) const = default;
};

struct Answer {
  int64_t from = 0;
  uint32_t small = 0;
  uint8_t tiny = 0;
  double ratio = 0;
  bool done = false;
  std::string text;
  std::vector<int64_t> numbers;
  std::vector<Inner> items;
  std::map<std::string, std::string> tags;
  Inner inner;
  rampart::logstore::JsonValue any;
};

}  // namespace

template <>
struct rampart::logstore::JsonFields<Inner> {
  static constexpr auto fields = std::make_tuple(JsonField("name", &Inner::name), JsonField("count", &Inner::count));
};

template <>
struct rampart::logstore::JsonFields<Answer> {
  static constexpr auto fields = std::make_tuple(
      JsonField("from", &Answer::from), JsonField("small", &Answer::small), JsonField("tiny", &Answer::tiny),
      JsonField("ratio", &Answer::ratio), JsonField("done", &Answer::done), JsonField("text", &Answer::text),
      JsonField("numbers", &Answer::numbers), JsonField("items", &Answer::items),
      JsonField("tags", &Answer::tags), JsonField("inner", &Answer::inner), JsonField("any", &Answer::any));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rampart::logstore;
  const std::string_view in = rampart::fuzz::AsText(data, size);

  simdjson::dom::parser parser;
  simdjson::padded_string padded(in);
  simdjson::dom::element root;
  const bool well_formed = !parser.parse(padded).get(root);

  rampart::Result<JsonValue> tree = JsonDecodeWithError(in);
  FUZZ_CHECK(tree.has_value() == well_formed);
  if (tree.has_value()) (void)tree->Kind();

  Answer answer;
  answer.text = "untouched";
  rampart::Status st = JsonDecodeWithError(in, answer);
  if (!well_formed) {
    FUZZ_CHECK(!st.ok());
    FUZZ_CHECK(answer.text == "untouched" && answer.items.empty() && answer.tags.empty());
  } else if (!st.ok()) {
    FUZZ_CHECK(st.code() == rampart::StatusCode::kInvalidArgument);
  }
  std::map<std::string, JsonValue> as_map;
  (void)JsonDecodeWithError(in, as_map);
  std::vector<std::string> as_list;
  (void)JsonDecodeWithError(in, as_list);
  return 0;
}
