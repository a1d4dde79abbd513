// ProtoHeader against libprotobuf: the same values give the same bytes, in
// both directions, including largest varints and unknown fields of every
// wire type.
#include <gtest/gtest.h>

#include <cstdint>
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

class HeaderInteropTest : public ::testing::Test {
 protected:
  testing::ProtoPeer peer_;

  // Fills the libprotobuf message from `h` through reflection.
  std::unique_ptr<Message> ToPeer(const ProtoHeader& h) {
    auto m = peer_.New("proto.Header");
    const auto* d = m->GetDescriptor();
    const auto* r = m->GetReflection();
    r->SetString(m.get(), d->FindFieldByName("Service"), h.GetService());
    r->SetString(m.get(), d->FindFieldByName("Method"), h.GetMethod());
    r->SetString(m.get(), d->FindFieldByName("Error"), h.GetError());
    r->SetUInt64(m.get(), d->FindFieldByName("Seq"), h.GetSeq());
    r->SetUInt32(m.get(), d->FindFieldByName("Type"), h.GetType());
    r->SetUInt32(m.get(), d->FindFieldByName("Status"), h.GetStatus());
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
    ProtoHeader h;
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

std::vector<ProtoHeader> Samples() {
  std::vector<ProtoHeader> out(5);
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
  for (const ProtoHeader& h : Samples()) {
    std::unique_ptr<Message> m = ToPeer(h);
    EXPECT_EQ(ToHex(h.Marshal()), ToHex(testing::ProtoPeer::Deterministic(*m))) << h.String().substr(0, 80);
    // Ours decoded by libprotobuf.
    auto parsed = peer_.New("proto.Header");
    ASSERT_TRUE(parsed->ParseFromString(h.Marshal()));
    EXPECT_EQ(PeerValues(*parsed), h.String());
    // libprotobuf's decoded by ours.
    ProtoHeader back;
    ASSERT_TRUE(back.Unmarshal(m->SerializeAsString()).ok());
    EXPECT_EQ(back.String(), h.String());
  }
}

TEST_F(HeaderInteropTest, UnknownFieldsOfEveryWireTypeKeptAlike) {
  // varint, fixed64, bytes, group (with a nested field), fixed32 on field 8,
  // around known fields.
  const std::string in =
      Hex("0A 01 53 40 96 01 49 01 02 03 04 05 06 07 08 28 05 52 02 68 69 5B 08 01 5C 65 01 02 03 04");
  ProtoHeader ours;
  ASSERT_TRUE(ours.Unmarshal(in).ok());
  auto theirs = peer_.New("proto.Header");
  ASSERT_TRUE(theirs->ParseFromString(in));
  EXPECT_EQ(PeerValues(*theirs), ours.String());
  // Both write known fields first, then the unknown ones as received.
  EXPECT_EQ(ToHex(ours.Marshal()), ToHex(theirs->SerializeAsString()));
}

TEST_F(HeaderInteropTest, OverlongVarintsDecodeAlike) {
  // Type as the 5-byte varint of 4294967301 and a 10-byte Seq.
  const std::string in = Hex("30 85 80 80 80 10 28 FF FF FF FF FF FF FF FF FF 01 38 80 80 80 80 00");
  ProtoHeader ours;
  ASSERT_TRUE(ours.Unmarshal(in).ok());
  auto theirs = peer_.New("proto.Header");
  ASSERT_TRUE(theirs->ParseFromString(in));
  EXPECT_EQ(PeerValues(*theirs), ours.String());
}

}  // namespace
}  // namespace rampart::rivet
