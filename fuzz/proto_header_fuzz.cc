// The rivet header codec (Header) on arbitrary bytes. Whatever decodes
// must encode to exactly Size() bytes, and that encoding must decode to a
// header that encodes to the same bytes again (unknown fields included).
// Clone, Merge and String must work on any decoded header.
#include <string>

#include "fuzz/fuzz_check.h"
#include "rivet/codec/proto/codec.h"
#include "rivet/codec/proto/header.h"

namespace {

std::string Encode(const rampart::rivet::Header& h) {
  std::string out = h.Marshal();
  FUZZ_CHECK(out.size() == h.Size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rampart::rivet::Header;
  const std::string_view in = rampart::fuzz::AsText(data, size);

  Header h;
  rampart::Status st = rampart::rivet::ProtoCodec::Instance().Decode(in, h);
  if (!st.ok()) {
    FUZZ_CHECK(!st.message().empty());
    return 0;
  }
  const std::string once = Encode(h);
  Header back;
  FUZZ_CHECK(back.Unmarshal(once).ok());
  FUZZ_CHECK(Encode(back) == once);
  FUZZ_CHECK(back.String() == h.String());

  std::unique_ptr<rampart::rivet::Header> clone = h.Clone();
  Header* copy = clone.get();
  FUZZ_CHECK(Encode(*copy) == once);
  // A clone shares the metadata map: writing through it must not change the source.
  copy->SetMeta("fuzz-key", "v");
  FUZZ_CHECK(Encode(h) == once);

  Header merged;
  merged.Merge(h);
  (void)Encode(merged);
  (void)merged.String();
  h.DiscardUnknown();
  FUZZ_CHECK(h.Unknown().empty());
  h.Reset();
  FUZZ_CHECK(h.Size() == 0);
  return 0;
}
