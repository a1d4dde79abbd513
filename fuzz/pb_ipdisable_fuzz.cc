// The IPDisable request and reply codecs on arbitrary bytes: both messages
// decode the same input; whatever decodes must encode to Size() bytes and
// survive a second decode unchanged.
#include <string>

#include "fuzz/fuzz_check.h"
#include "pb/pb.h"

namespace {

template <class M>
void RoundTrip(std::string_view in) {
  M m;
  rampart::Status st = m.Unmarshal(in);
  if (!st.ok()) {
    FUZZ_CHECK(!st.message().empty());
    return;
  }
  const std::string once = m.Marshal();
  FUZZ_CHECK(once.size() == m.Size());
  M back;
  FUZZ_CHECK(back.Unmarshal(once).ok());
  FUZZ_CHECK(back.Marshal() == once);
  FUZZ_CHECK(back.String() == m.String());
  // Decoding merges: a second copy of the same bytes must give the same fields.
  M twice;
  FUZZ_CHECK(twice.Unmarshal(once).ok());
  FUZZ_CHECK(twice.Unmarshal(once).ok());
  FUZZ_CHECK(twice.String() == m.String());
  FUZZ_CHECK(twice.Unknown() == std::string(m.Unknown()) + std::string(m.Unknown()));
  m.Reset();
  FUZZ_CHECK(m.Size() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rampart::fuzz::AsText(data, size);
  RoundTrip<rampart::pb::IPDisable>(in);
  RoundTrip<rampart::pb::ReplyIPDisable>(in);
  return 0;
}
