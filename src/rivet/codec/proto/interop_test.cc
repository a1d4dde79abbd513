// Header against libprotobuf: the same values give the same bytes, in
// both directions, including largest varints and unknown fields of every
// wire type.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "rivet/codec/proto/header.h"
#include "rivet/testing/hex.h"
#include "rivet/testing/proto_peer.h"

namespace rampart::rivet {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using testing::Hex;
using testing::ToHex;

// ToPeer and PeerValues are the two bridges the tests compare through. One copies a Header into a
// libprotobuf message by field name; the other copies a message into a fresh Header and prints it,
// so both sides of a comparison are text made by the same String().
class HeaderInteropTest : public ::testing::Test {
 protected:
  testing::ProtoPeer peer_;

  // Fills the libprotobuf message from `h` through reflection.
  std::unique_ptr<Message> ToPeer(const Header& h) {
    auto m = peer_.New("proto.Header");
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    r->SetString(m.get(), d->FindFieldByName("Service"), h.GetService());
    r->SetString(m.get(), d->FindFieldByName("Method"), h.GetMethod());
    r->SetString(m.get(), d->FindFieldByName("Error"), h.GetError());
    r->SetUInt64(m.get(), d->FindFieldByName("Seq"), h.GetSeq());
    r->SetUInt32(m.get(), d->FindFieldByName("Type"), h.GetType());
    r->SetUInt32(m.get(), d->FindFieldByName("Status"), h.GetStatus());
    // The metadata pointer may be null, which leaves the map field empty. Reflection shows a map
    // field as repeated entry messages, so each pair becomes one added entry.
    if (h.GetMetaData()) {
      const FieldDescriptor* meta = d->FindFieldByName("MetaData");
      for (const auto& [k, v] : *h.GetMetaData()) {
        Message* e = r->AddMessage(m.get(), meta);
        e->GetReflection()->SetString(e, e->GetDescriptor()->FindFieldByName("key"), k);
        e->GetReflection()->SetString(e, e->GetDescriptor()->FindFieldByName("value"), v);
      }
    }
    return m;
  }

  // The values of a libprotobuf message as our compact text.
  static std::string PeerValues(const Message& m) {
    const auto* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    Header h;
    h.SetService(r->GetString(m, d->FindFieldByName("Service")));
    h.SetMethod(r->GetString(m, d->FindFieldByName("Method")));
    h.SetError(r->GetString(m, d->FindFieldByName("Error")));
    h.SetSeq(r->GetUInt64(m, d->FindFieldByName("Seq")));
    h.SetType(r->GetUInt32(m, d->FindFieldByName("Type")));
    h.SetStatus(r->GetUInt32(m, d->FindFieldByName("Status")));
    const FieldDescriptor* meta = d->FindFieldByName("MetaData");
    for (int i = 0; i < r->FieldSize(m, meta); ++i) {
      const Message& e = r->GetRepeatedMessage(m, meta, i);
      h.SetMeta(e.GetReflection()->GetString(e, e.GetDescriptor()->FindFieldByName("key")),
                e.GetReflection()->GetString(e, e.GetDescriptor()->FindFieldByName("value")));
    }
    return h.String();
  }
};

// Index 0 stays default, the empty message. The others cross varint size steps: a length of 200 or
// 130 needs two bytes, 70000 needs three, UINT32_MAX five and UINT64_MAX ten. Sample 3 has three
// map entries, so equal bytes also need equal entry order, and its first entry has an empty key
// and value.
std::vector<Header> Samples() {
  std::vector<Header> out(5);
  out[1].SetService("Rampart");
  out[1].SetMethod("IPDisable");
  out[1].SetSeq(1);
  out[1].SetType(11);
  out[1].SetMeta("trace", "abc");
  out[2].SetSeq(UINT64_MAX);
  out[2].SetType(UINT32_MAX);
  out[2].SetStatus(UINT32_MAX);
  out[2].SetError(std::string(200, 'e'));
  out[3].SetMeta("", "");
  out[3].SetMeta("k", std::string(130, 'v'));
  out[3].SetMeta("\xC3\xA9t\xC3\xA9", "\x01\x02");
  out[4].SetService(std::string(70000, 's'));
  return out;
}

TEST_F(HeaderInteropTest, SameValuesSameBytesBothWays) {
  for (const Header& h : Samples()) {
    std::unique_ptr<Message> m = ToPeer(h);
    EXPECT_EQ(ToHex(h.Marshal()), ToHex(testing::ProtoPeer::Deterministic(*m))) << h.String().substr(0, 80);
    // Ours decoded by libprotobuf.
    auto parsed = peer_.New("proto.Header");
    ASSERT_TRUE(parsed->ParseFromString(h.Marshal()));
    EXPECT_EQ(PeerValues(*parsed), h.String());
    // libprotobuf's decoded by ours.
    Header back;
    // SerializeAsString promises no order for map entries, so this direction compares values and
    // not bytes.
    ASSERT_TRUE(back.Unmarshal(m->SerializeAsString()).ok());
    EXPECT_EQ(back.String(), h.String());
  }
}

TEST_F(HeaderInteropTest, UnknownFieldsOfEveryWireTypeKeptAlike) {
  // varint, fixed64, bytes, group (with a nested field), fixed32 on field 8,
  // around known fields.
  const std::string in =
      Hex("0A 01 53 40 96 01 49 01 02 03 04 05 06 07 08 28 05 52 02 68 69 5B 08 01 5C 65 01 02 03 04");
  // The unknown keys are 40, 49, 52, 5B and 65, fields 8 to 12 with one wire type each: 0x49 is 9
  // << 3 | 1. Known field 5 (28 05) lies between them, so it has to move ahead of them in the
  // output.
  Header ours;
  ASSERT_TRUE(ours.Unmarshal(in).ok());
  auto theirs = peer_.New("proto.Header");
  ASSERT_TRUE(theirs->ParseFromString(in));
  EXPECT_EQ(PeerValues(*theirs), ours.String());
  // Both write known fields first, then the unknown ones as received.
  EXPECT_EQ(ToHex(ours.Marshal()), ToHex(theirs->SerializeAsString()));
}

// Seq is nine FF bytes and 01, which is UINT64_MAX: 63 bits from the first nine and the top bit
// from the last. 4294967301 is 2^32 + 5, so a 32-bit field keeps 5, and 80 80 80 80 00 is a zero
// spread over five bytes.
TEST_F(HeaderInteropTest, OverlongVarintsDecodeAlike) {
  // Type as the 5-byte varint of 4294967301 and a 10-byte Seq.
  const std::string in = Hex("30 85 80 80 80 10 28 FF FF FF FF FF FF FF FF FF 01 38 80 80 80 80 00");
  Header ours;
  ASSERT_TRUE(ours.Unmarshal(in).ok());
  auto theirs = peer_.New("proto.Header");
  ASSERT_TRUE(theirs->ParseFromString(in));
  EXPECT_EQ(PeerValues(*theirs), ours.String());
}

// Random inputs built from field fragments (right and wrong wire types,
// unknown fields, overlong varints, truncation): wherever both decoders
// accept an input, they must hold the same values and write the same bytes.
std::string Varint(uint64_t v, size_t min_len) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    // Padding sets the continuation bit although no value bits are left: Varint(1, 2) gives 81 00,
    // while Varint(1, 1) gives 01.
    if (v != 0 || out.size() + 1 < min_len) b |= 0x80;
    out += static_cast<char>(b);
  } while (v != 0 || out.size() < min_len);
  return out;
}

std::string RandomInput(std::mt19937_64& rng) {
  // n must not be zero, as it is the divisor. The truncation at the end may leave an empty string,
  // which is why the bit flip tests out.empty() again.
  auto pick = [&rng](uint64_t n) { return rng() % n; };
  auto text = [&] {
    std::string t(pick(5), '\0');
    // Bytes are drawn one by one, so C3 and A9 can land apart and make text that is not valid
    // UTF-8.
    for (char& c : t) c = static_cast<char>("ab\x01\xC3\xA9z"[pick(6)]);
    return t;
  };
  std::string out;
  const size_t fields = pick(6);
  for (size_t i = 0; i < fields; ++i) {
    const uint64_t number = pick(10) == 0 ? 8 + pick(20) : 1 + pick(7);
    // -1 keeps the field's natural wire type; one field in five draws a type from 0 to 5 instead.
    // A 4 drawn here falls back to the natural type, and a 4 from the redraw for unknown numbers
    // becomes 3, so no generated field opens with an end-group key.
    const int wire = pick(5) == 0 ? static_cast<int>(pick(6)) : -1;
    const bool text_field = number <= 4 || number > 7;
    int wt = wire >= 0 && wire != 4 ? wire : (text_field ? 2 : 0);
    if (number > 7 && pick(2)) wt = static_cast<int>(pick(6));
    if (wt == 4) wt = 3;
    out += Varint((number << 3) | static_cast<uint64_t>(wt), pick(4) == 0 ? 2 : 1);
    switch (wt) {
      case 0:
        out += Varint(rng() >> pick(64), 1 + pick(2));
        break;
      case 1:
        out += std::string(8, '\x11');
        break;
      case 2: {
        std::string body;
        if (number == 4) {
          // Key and value are each left out one time in three, which stands for an empty string in
          // a map entry. 18 01 adds field 3, which a map entry does not define.
          if (pick(3)) { std::string k = text(); body += '\x0A' + Varint(k.size(), 1) + k; }
          if (pick(3)) { std::string v = text(); body += '\x12' + Varint(v.size(), 1) + v; }
          if (pick(6) == 0) body += "\x18\x01";
        } else {
          body = text();
        }
        out += Varint(body.size(), 1) + body;
        break;
      }
      case 3:
        // The group holds field 1 = 1 and closes with an end key of the same number: field 9 opens
        // with 4B and ends with 4C.
        out += "\x08\x01" + Varint((number << 3) | 4, 1);
        break;
      case 5:
        out += std::string(4, '\x22');
        break;
    }
  }
  if (!out.empty() && pick(8) == 0) out.resize(pick(out.size()));
  if (!out.empty() && pick(8) == 0) out[pick(out.size())] ^= static_cast<char>(1u << pick(8));
  return out;
}

TEST_F(HeaderInteropTest, RandomInputsDecodeAlikeWhereBothAccept) {
  std::mt19937_64 rng(20261221);
  int both = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string in = RandomInput(rng);
    Header ours;
    const bool ours_ok = ours.Unmarshal(in).ok();
    auto theirs = peer_.New("proto.Header");
    const bool theirs_ok = theirs->ParseFromString(in);
    if (!ours_ok || !theirs_ok) continue;
    ++both;
    ASSERT_EQ(ours.String(), PeerValues(*theirs)) << ToHex(in);
    // Unknown fields: ours kept byte for byte, theirs re-encoded; our
    // re-encoding must mean the same to libprotobuf.
    auto again = peer_.New("proto.Header");
    ASSERT_TRUE(again->ParseFromString(ours.Marshal())) << ToHex(in);
    ASSERT_EQ(PeerValues(*again), PeerValues(*theirs)) << ToHex(in);
    std::string u1, u2;
    // Both sets now come from a libprotobuf parse, which levels differences in spelling: an
    // unknown key that ours kept as C8 00 is written here as 48 on either side.
    again->GetReflection()->GetUnknownFields(*again).SerializeToString(&u1);
    theirs->GetReflection()->GetUnknownFields(*theirs).SerializeToString(&u2);
    ASSERT_EQ(ToHex(u1), ToHex(u2)) << ToHex(in);
  }
  EXPECT_GT(both, 2000);  // the comparison really ran
}

}  // namespace
}  // namespace rampart::rivet
