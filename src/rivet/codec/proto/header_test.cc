// Header wire form: encodings, decoding errors, unknown fields, clones.
#include "rivet/codec/proto/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rivet/codec/proto/codec.h"
#include "rivet/testing/hex.h"

namespace rampart::rivet {
namespace {

using testing::Hex;
using testing::ToHex;

// Checks on every call that Size agrees with the bytes written, so tests that encode through this
// helper also guard the match between the two passes.
std::string Encode(const Header& h) {
  std::string out = h.Marshal();
  EXPECT_EQ(out.size(), h.Size());
  return out;
}

// Uses EXPECT because ASSERT macros need a function returning void. After a failed decode the test
// goes on with a partly filled header.
Header MustDecode(std::string_view hex) {
  Header h;
  Status st = h.Unmarshal(Hex(hex));
  EXPECT_TRUE(st.ok()) << hex << ": " << st.message();
  return h;
}

// Runs each case in three directions: encode, write into a larger buffer, and decode back. The
// lambdas capture nothing, which lets them convert to plain function pointers.
TEST(HeaderEncodeTest, KnownEncodings) {
  struct Case {
    const char* name;
    void (*fill)(Header&);
    const char* hex;
  } cases[] = {
      {"all zero", [](Header&) {}, ""},
      {"service method seq type",
       [](Header& h) {
         h.SetService("S");
         h.SetMethod("M");
         // 300 needs two varint bytes: the low seven bits are 0x2C, sent as AC with the
         // continuation bit, and the rest is 02.
         h.SetSeq(300);
         h.SetType(12);
       },
       "0A 01 53 12 01 4D 28 AC 02 30 0C"},
      {"empty meta pair", [](Header& h) { h.SetMeta("", ""); }, "22 04 0A 00 12 00"},
      {"meta a=b", [](Header& h) { h.SetMeta("a", "b"); }, "22 06 0A 01 61 12 01 62"},
      {"largest seq", [](Header& h) { h.SetSeq(UINT64_MAX); }, "28 FF FF FF FF FF FF FF FF FF 01"},
      {"largest type and status",
       [](Header& h) {
         // 32 one-bits fill four groups of seven and leave four bits, hence four FF bytes and a
         // final 0F.
         h.SetType(UINT32_MAX);
         h.SetStatus(UINT32_MAX);
       },
       "30 FF FF FF FF 0F 38 FF FF FF FF 0F"},
      {"error text", [](Header& h) { h.SetError("e"); }, "1A 01 65"},
      {"empty map is left out", [](Header& h) { h.SetMetaData(std::make_shared<MetaData>()); }, ""},
      {"pairs in key order",
       [](Header& h) {
         // Set in the opposite order on purpose: the map sorts by key, and the backwards walk must
         // still put a first on the wire.
         h.SetMeta("b", "2");
         h.SetMeta("a", "1");
       },
       "22 06 0A 01 61 12 01 31 22 06 0A 01 62 12 01 32"},
  };
  for (const Case& c : cases) {
    Header h;
    c.fill(h);
    // Passing the expected text through Hex and ToHex gives both sides the same spacing.
    EXPECT_EQ(ToHex(Encode(h)), ToHex(Hex(c.hex))) << c.name;
    // MarshalTo writes the same bytes at the front of a larger buffer.
    std::string buf(h.Size() + 3, 'x');
    // The return value must be the encoded size, not the buffer size, which is 3 bytes larger.
    EXPECT_EQ(h.MarshalTo(std::span<char>(buf.data(), buf.size())), h.Size());
    EXPECT_EQ(buf.substr(0, h.Size()), Hex(c.hex)) << c.name;
    // And decoding gives the same values back.
    Header back = MustDecode(c.hex);
    // Compared as text, so a header with an empty map equals one that has no map after decoding;
    // both print nothing for metadata.
    EXPECT_EQ(back.String(), h.String()) << c.name;
  }
}

TEST(HeaderEncodeTest, LongTextTakesMultiByteLength) {
  Header h;
  // The length 300 takes two bytes, so the total is 1 key byte + 2 length bytes + 300 = 303.
  h.SetService(std::string(300, 'x'));
  std::string out = Encode(h);
  EXPECT_EQ(ToHex(out.substr(0, 3)), "0A AC 02");
  EXPECT_EQ(out.size(), 303u);
}

TEST(HeaderDecodeTest, Values) {
  Header h = MustDecode("0A 01 53 12 01 4D 28 AC 02 30 0C");
  EXPECT_EQ(h.GetService(), "S");
  EXPECT_EQ(h.GetMethod(), "M");
  EXPECT_EQ(h.GetSeq(), 300u);
  EXPECT_EQ(h.GetType(), 12u);
  EXPECT_EQ(h.GetStatus(), 0u);
  EXPECT_EQ(h.GetMetaData(), nullptr);

  EXPECT_EQ(MustDecode("28 FF FF FF FF FF FF FF FF FF 01").GetSeq(), UINT64_MAX);
  EXPECT_EQ(MustDecode("30 85 80 80 80 10").GetType(), 5u);  // low 32 bits of 4294967301
  EXPECT_EQ(MustDecode("38 85 80 80 80 10").GetStatus(), 5u);
  EXPECT_EQ(MustDecode("0A 01 41 0A 01 42").GetService(), "B");  // later occurrence wins
  // A key may be written in more bytes than it needs.
  EXPECT_EQ(MustDecode("8A 00 01 53").GetService(), "S");
  EXPECT_EQ(MustDecode("A8 80 00 07").GetSeq(), 7u);
  // Texts are bytes: no UTF-8 check.
  EXPECT_EQ(MustDecode("12 02 FF FE").GetMethod(), std::string("\xFF\xFE"));

  Header only_value = MustDecode("22 03 12 01 76");
  EXPECT_EQ(only_value.GetMeta(""), "v");
  EXPECT_TRUE(only_value.HasMeta(""));
  Header twice = MustDecode("22 06 0A 01 6B 12 01 31 22 06 0A 01 6B 12 01 32");
  EXPECT_EQ(twice.GetMetaData()->size(), 1u);
  EXPECT_EQ(twice.GetMeta("k"), "2");
  // An unknown field inside an entry is skipped.
  EXPECT_EQ(MustDecode("22 08 18 07 0A 01 6B 12 01 31").GetMeta("k"), "1");
}

// Compares the exact error texts. Illegal-tag messages print the whole key value as the wire type:
// 80 80 80 80 40 is 2^34, whose field number 2^31 turns negative, while 80 80 80 80 80 01 is 2^35,
// whose number 2^32 is cut to 0. Two of the length cases sit on either side of the int64 limit:
// after 10 bytes read, 2^63 - 2 overflows when the position is added, but 2^63 - 16 still fits and
// merely runs past the input.
TEST(HeaderDecodeTest, Errors) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"00", "proto: Header: illegal tag 0 (wire type 0)"},
      {"07", "proto: Header: illegal tag 0 (wire type 7)"},
      {"0C", "proto: Header: wiretype end group for non-group"},
      {"04", "proto: Header: wiretype end group for non-group"},
      // Field number 2^31 and above is negative as int32.
      {"80 80 80 80 40", "proto: Header: illegal tag -2147483648 (wire type 17179869184)"},
      {"80 80 80 80 80 01", "proto: Header: illegal tag 0 (wire type 34359738368)"},
      {"08 01", "proto: wrong wireType = 0 for field Service"},
      {"10 01", "proto: wrong wireType = 0 for field Method"},
      {"1D 00 00 00 00", "proto: wrong wireType = 5 for field Error"},
      {"21", "proto: wrong wireType = 1 for field MetaData"},
      {"2A 00", "proto: wrong wireType = 2 for field Seq"},
      {"35", "proto: wrong wireType = 5 for field Type"},
      {"3A 00", "proto: wrong wireType = 2 for field Status"},
      {"0A 05 41", "unexpected EOF"},
      {"0A", "unexpected EOF"},
      {"28", "unexpected EOF"},
      {"28 80", "unexpected EOF"},
      {"0A 80", "unexpected EOF"},
      {"FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {"FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"28 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      // Lengths that are negative as int64.
      {"0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"22 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      // A length that overflows position + length.
      {"0A FE FF FF FF FF FF FF FF 7F", "proto: negative length found during unmarshaling"},
      {"0A F0 FF FF FF FF FF FF FF 7F", "unexpected EOF"},
      {"22 01 1C", "proto: unexpected end of group"},
      {"22 02 0A 05", "unexpected EOF"},        // key runs past the input
      {"22 03 1A 05 00", "unexpected EOF"},      // skipped entry field runs past the entry
      {"47", "proto: illegal wireType 7"},
      {"46", "proto: illegal wireType 6"},
      {"44", "proto: Header: wiretype end group for non-group"},
      {"43 40 01", "unexpected EOF"},           // group never closed
      {"41 00 00", "unexpected EOF"},           // fixed64 past the end
      {"45 00", "unexpected EOF"},              // fixed32 past the end
      {"42 05 00", "unexpected EOF"},
      {"42 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
  };
  for (const Case& c : cases) {
    // A fresh header for each case, since a failed decode leaves behind the fields it had already
    // read.
    Header h;
    Status st = h.Unmarshal(Hex(c.hex));
    EXPECT_EQ(st.message(), c.error) << c.hex;
  }
}

TEST(HeaderDecodeTest, FieldsBeforeAFaultKeepTheirValues) {
  Header h;
  // Service and Seq 5 are read first, then the key byte 00 gives field number 0 and stops the
  // decode.
  EXPECT_FALSE(h.Unmarshal(Hex("0A 01 53 28 05 00")).ok());
  EXPECT_EQ(h.GetService(), "S");
  EXPECT_EQ(h.GetSeq(), 5u);
}

TEST(HeaderUnknownTest, KeptAndWrittenAfterStatus) {
  // 40 01 is field 8 as a varint. It comes before Status in the input but after it in the output,
  // so the order of the input is not kept.
  Header h = MustDecode("40 01 38 02");
  EXPECT_EQ(ToHex(h.Unknown()), "40 01");
  EXPECT_EQ(ToHex(h.Marshal()), "38 02 40 01");
  std::unique_ptr<Header> clone = h.Clone();
  EXPECT_EQ(ToHex(clone->Marshal()), "38 02 40 01");

  // Every wire type, a group with nested fields included, kept whole.
  const char* all = "40 96 01 49 01 02 03 04 05 06 07 08 52 02 68 69 5B 08 01 12 01 61 5C 65 01 02 03 04";
  // The keys are fields 8 to 12: varint, fixed64, bytes, group and fixed32. They are appended one
  // after another, so the kept bytes equal the input. The group's inner fields 1 and 2 must not
  // end up in Service and Method.
  Header k = MustDecode(all);
  EXPECT_EQ(ToHex(k.Unknown()), ToHex(Hex(all)));
  EXPECT_EQ(ToHex(k.Marshal()), ToHex(Hex(all)));
  // Start group 8 with fields and a nested group inside, then its end.
  Header g = MustDecode("43 0A 01 41 4B 4C 44 0A 01 53");
  EXPECT_EQ(ToHex(g.Unknown()), "43 0A 01 41 4B 4C 44");
  EXPECT_EQ(g.GetService(), "S");

  k.DiscardUnknown();
  // The input held nothing but unknown fields, so dropping them leaves an empty encoding.
  EXPECT_EQ(k.Size(), 0u);
}

TEST(HeaderCloneTest, ShallowCopyThatNeverChangesItsSource) {
  Header h = MustDecode("0A 01 53 22 06 0A 01 61 12 01 62 28 07 40 01");
  std::unique_ptr<Header> c = h.Clone();
  EXPECT_EQ(c->GetService(), "S");
  EXPECT_EQ(c->GetSeq(), 7u);
  // Compares pointers, not contents: cloning must not copy the pairs.
  EXPECT_EQ(c->GetMetaData(), h.GetMetaData());  // the same map
  c->SetType(12);
  c->SetStatus(1);
  c->SetError("boom");
  EXPECT_EQ(h.GetType(), 0u);
  EXPECT_EQ(h.GetError(), "");
  // Changing a shared map copies it first.
  c->SetMeta("a", "changed");
  // The clone's SetMeta saw two owners and moved to its own copy, so the source still has b.
  EXPECT_EQ(h.GetMeta("a"), "b");
  EXPECT_EQ(c->GetMeta("a"), "changed");
}

TEST(HeaderAccessTest, MetadataWithoutMap) {
  Header h;
  EXPECT_EQ(h.GetMeta("x"), "");
  EXPECT_FALSE(h.HasMeta("x"));
  h.SetMeta("x", "1");
  EXPECT_TRUE(h.HasMeta("x"));
  h.SetMeta("x", "2");
  EXPECT_EQ(h.GetMeta("x"), "2");
  auto m = std::make_shared<MetaData>();
  h.SetMetaData(m);
  EXPECT_EQ(h.GetMetaData(), m);  // not a copy
  // Removing the map must leave lookups working, as both HasMeta and GetMeta test for null first.
  h.SetMetaData(nullptr);
  EXPECT_FALSE(h.HasMeta("x"));
  h.SetService("s");
  h.SetSeq(1);
  h.Reset();
  EXPECT_EQ(h.Size(), 0u);
  EXPECT_EQ(h.GetMetaData(), nullptr);
}

TEST(HeaderMergeTest, SetFieldsOverride) {
  Header a = MustDecode("0A 01 41 28 01 22 06 0A 01 6B 12 01 31");
  Header b = MustDecode("12 01 4D 28 02 22 06 0A 01 6A 12 01 32 40 01");
  // Service survives because b has none, Seq is replaced by 2, and the pairs of both maps are
  // joined, with j sorting before k.
  a.Merge(b);
  EXPECT_EQ(a.String(), R"(Service:"A" Method:"M" MetaData:<key:"j" value:"2"> MetaData:<key:"k" value:"1"> Seq:2)");
  EXPECT_EQ(ToHex(a.Unknown()), "40 01");
}

TEST(ProtoCodecTest, DecodeResetsAndEncodeGivesExactBytes) {
  const ProtoCodec& codec = ProtoCodec::Instance();
  Header h;
  // The input has no Method, so the old one goes away only because Decode resets first; Unmarshal
  // alone would keep it.
  h.SetMethod("old");
  ASSERT_TRUE(codec.Decode(Hex("0A 01 53"), h).ok());
  EXPECT_EQ(h.GetMethod(), "");
  EXPECT_EQ(h.GetService(), "S");
  Result<std::string> enc = codec.Encode(h);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(ToHex(*enc), "0A 01 53");
  // 78 79 are the two bytes already in the string; appending must leave them in place and add just
  // the 3 encoded bytes.
  std::string out = "xy";
  ASSERT_TRUE(codec.EncodeAppend(h, out).ok());
  EXPECT_EQ(ToHex(out), "78 79 0A 01 53");
  // 0C is field 1 with wire type 4, an end of group with no start. The codec must pass on the
  // header's own error text.
  EXPECT_EQ(codec.Decode(Hex("0C"), h).message(), "proto: Header: wiretype end group for non-group");
  MessagePtr m = codec.NewMessage();
  EXPECT_EQ(m->header().Size(), 0u);
  EXPECT_TRUE(m->Data().empty());
}

}  // namespace
}  // namespace rampart::rivet
