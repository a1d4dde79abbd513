// IPDisable and ReplyIPDisable wire forms, errors, and agreement with
// libprotobuf.
#include "pb/pb.h"

#include <gtest/gtest.h>

#include <random>

#include "rivet/codec/proto/codec.h"
#include "rivet/testing/hex.h"
#include "rivet/testing/proto_peer.h"

namespace rampart::pb {
namespace {

using rivet::testing::Hex;
using rivet::testing::ToHex;

// Each text costs a tag, a length byte and its bytes. Tag 0A is field 1 with wire type 2 (1 << 3 |
// 2), so the address takes 2 + 7 = 9 bytes; Ext under tag 12 adds 3, which gives the size of 12.
TEST(IPDisableTest, Encodings) {
  IPDisable req;
  EXPECT_EQ(req.Marshal(), "");
  req.SetIP("1.2.3.4");
  EXPECT_EQ(ToHex(req.Marshal()), "0A 07 31 2E 32 2E 33 2E 34");
  req.SetExt("x");
  EXPECT_EQ(ToHex(req.Marshal()), "0A 07 31 2E 32 2E 33 2E 34 12 01 78");
  EXPECT_EQ(req.Size(), 12u);

  // The same fields in reverse order must decode too, since a decoder may not rely on field order.
  IPDisable back;
  ASSERT_TRUE(back.Unmarshal(Hex("12 01 78 0A 07 31 2E 32 2E 33 2E 34")).ok());
  EXPECT_EQ(back.GetIP(), "1.2.3.4");
  EXPECT_EQ(back.GetExt(), "x");
  IPDisable empty;
  ASSERT_TRUE(empty.Unmarshal("").ok());
  EXPECT_EQ(empty.GetIP(), "");
}

// 18 05 is field 3 as a varint 5, which IPDisable does not define. It arrives before IP yet comes
// out after it, and Reset must drop it along with the known fields, or Size would not fall to 0.
TEST(IPDisableTest, UnknownFieldKeptAfterExt) {
  IPDisable req;
  ASSERT_TRUE(req.Unmarshal(Hex("18 05 0A 01 41")).ok());
  EXPECT_EQ(ToHex(req.Marshal()), "0A 01 41 18 05");
  req.Reset();
  EXPECT_EQ(req.Size(), 0u);
}

// A negative int32 is widened to 64 bits before encoding, so -1 takes ten varint bytes: 1 tag + 10
// + 4 for Msg = 15.
TEST(ReplyIPDisableTest, SignWidenedStatus) {
  ReplyIPDisable rep;
  rep.SetStatus(-1);
  rep.SetMsg("ok");
  EXPECT_EQ(rep.Size(), 15u);
  EXPECT_EQ(ToHex(rep.Marshal()), "08 FF FF FF FF FF FF FF FF FF 01 12 02 6F 6B");
  ReplyIPDisable back;
  ASSERT_TRUE(back.Unmarshal(rep.Marshal()).ok());
  EXPECT_EQ(back.GetStatus(), -1);
  EXPECT_EQ(back.GetMsg(), "ok");

  // A zero status is left out, so the bytes open with the tag of Msg.
  rep.SetStatus(0);
  EXPECT_EQ(ToHex(rep.Marshal()), "12 02 6F 6B");
  // INT32_MIN has its low 31 bits clear: four 80 bytes carry bits 0 to 27, and F8 carries bits 28
  // to 34, of which 31 to 34 are set by the sign widening.
  rep.SetStatus(INT32_MIN);
  EXPECT_EQ(ToHex(rep.Marshal()), "08 80 80 80 80 F8 FF FF FF FF 01 12 02 6F 6B");

  // A peer may send -1 as an unwidened 32-bit varint of five bytes; keeping the low 32 bits still
  // gives -1.
  ReplyIPDisable five;
  ASSERT_TRUE(five.Unmarshal(Hex("08 FF FF FF FF 0F")).ok());
  EXPECT_EQ(five.GetStatus(), -1);
}

TEST(PbDecodeTest, Errors) {
  // Each input breaks one rule. 0A 03 41 promises three bytes and brings one; the length FF..01
  // has all 64 bits set and so reads as -1; ten bytes of FF never end the varint; 06 is field
  // number 0, which protobuf forbids.
  struct Case {
    bool reply;
    const char* hex;
    const char* error;
  } cases[] = {
      {false, "08 01", "proto: wrong wireType = 0 for field IP"},
      {false, "10 01", "proto: wrong wireType = 0 for field Ext"},
      {false, "0C", "proto: IPDisable: wiretype end group for non-group"},
      {false, "00", "proto: IPDisable: illegal tag 0 (wire type 0)"},
      {false, "0A 03 41", "unexpected EOF"},
      {false, "1F", "proto: illegal wireType 7"},
      {false, "0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {false, "FF FF FF FF FF FF FF FF FF FF", "proto: integer overflow"},
      {true, "12 01", "unexpected EOF"},
      {true, "0C", "proto: ReplyIPDisable: wiretype end group for non-group"},
      {true, "06", "proto: ReplyIPDisable: illegal tag 0 (wire type 6)"},
      {true, "0A 00", "proto: wrong wireType = 2 for field Status"},
      {true, "10 00", "proto: wrong wireType = 0 for field Msg"},
      {true, "1C", "proto: ReplyIPDisable: wiretype end group for non-group"},
      {true, "1B 08 01", "unexpected EOF"},  // group never closed
  };
  // A fresh message per case keeps a failed decode from affecting the next one.
  for (const Case& c : cases) {
    Status st;
    if (c.reply) {
      ReplyIPDisable m;
      st = m.Unmarshal(Hex(c.hex));
    } else {
      IPDisable m;
      st = m.Unmarshal(Hex(c.hex));
    }
    EXPECT_EQ(st.message(), c.error) << c.hex;
  }
}

// The input carries no Ext, so an empty Ext afterwards shows that Decode cleared the old value
// instead of merging into it.
TEST(PbCodecTest, DecodeResetsTheTarget) {
  IPDisable req;
  req.SetExt("stale");
  ASSERT_TRUE(rivet::ProtoCodec::Instance().Decode(Hex("0A 01 41"), req).ok());
  EXPECT_EQ(req.GetIP(), "A");
  EXPECT_EQ(req.GetExt(), "");
  EXPECT_EQ(GetIP(nullptr), "");
  EXPECT_EQ(GetStatus(nullptr), 0);
}

// Status 0 goes with an empty Msg, so that round compares two messages with nothing to write; the
// others cover both signs and both ends of int32.
TEST(PbInteropTest, SameBytesAsLibprotobuf) {
  rivet::testing::ProtoPeer peer;
  for (int32_t status : {0, 1, -1, INT32_MAX, INT32_MIN}) {
    ReplyIPDisable ours;
    ours.SetStatus(status);
    ours.SetMsg(status == 0 ? "" : "done");
    auto theirs = peer.New("pb.ReplyIPDisable");
    const auto* d = theirs->GetDescriptor();
    theirs->GetReflection()->SetInt32(theirs.get(), d->FindFieldByName("Status"), status);
    theirs->GetReflection()->SetString(theirs.get(), d->FindFieldByName("Msg"), ours.GetMsg());
    EXPECT_EQ(ToHex(ours.Marshal()), ToHex(theirs->SerializeAsString())) << status;
    ReplyIPDisable back;
    ASSERT_TRUE(back.Unmarshal(theirs->SerializeAsString()).ok());
    EXPECT_EQ(back.GetStatus(), status);
  }
  // Unknown fields of every wire type, around the known ones.
  const std::string in = Hex("18 96 01 0A 01 41 21 01 02 03 04 05 06 07 08 2A 01 7A 33 08 01 34 3D 01 02 03 04 12 01 42");
  // Fields 3 to 7 are the unknown ones: varint 150, eight fixed bytes, a one-byte text, a group
  // (33 opens it, 34 closes it) and four fixed bytes. IP and Ext lie among them.
  IPDisable ours;
  ASSERT_TRUE(ours.Unmarshal(in).ok());
  auto theirs = peer.New("pb.IPDisable");
  ASSERT_TRUE(theirs->ParseFromString(in));
  EXPECT_EQ(ToHex(ours.Marshal()), ToHex(theirs->SerializeAsString()));
  EXPECT_EQ(ours.GetIP(), "A");
  EXPECT_EQ(ours.GetExt(), "B");
}

// Random field sequences: wherever both decoders accept, the values and the
// kept unknown fields agree.
TEST(PbInteropTest, RandomInputsDecodeAlikeWhereBothAccept) {
  rivet::testing::ProtoPeer peer;
  // The fixed seed makes a failing input come back on the next run.
  std::mt19937_64 rng(7);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&rng](uint64_t n) { return rng() % n; };
  int both = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string in;
    for (size_t f = pick(5); f > 0; --f) {
      // Numbers 1 and 2 are known to both messages, 3 and 4 to neither.
      const uint64_t number = 1 + pick(4);
      // One time in three the wire type is drawn freely from 0 to 5; otherwise it is one that
      // suits the field more often, so that enough inputs are accepted.
      const uint64_t wt = pick(3) == 0 ? pick(6) : (number == 2 || pick(2) ? 2 : 0);
      // An end-group tag without its start would spoil the whole input, so it is skipped.
      if (wt == 4) continue;
      in += static_cast<char>((number << 3) | wt);
      if (wt == 0) {
        // The random shift spreads the values over varint lengths from one to ten bytes.
        uint64_t v = rng() >> pick(64);
        // Low seven bits first, with the high bit set while more follow: 300 becomes AC 02. The
        // body runs once even for 0, which still needs a byte.
        do {
          in += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
          v >>= 7;
        } while (v != 0);
      } else if (wt == 1) {
        in += std::string(8, '\x05');
      } else if (wt == 2) {
        // Zero to three copies of one character; FF makes a text that is not valid UTF-8.
        const size_t n = pick(4);
        in += static_cast<char>(n);
        in += std::string(n, "az\xFF"[pick(3)]);
      } else if (wt == 3) {
        in += "\x08\x01";
        in += static_cast<char>((number << 3) | 4);
      } else {
        in += std::string(4, '\x07');
      }
    }
    // One input in ten is cut short by at least one byte, often in the middle of a field.
    if (!in.empty() && pick(10) == 0) in.resize(pick(in.size()));
    const bool reply = pick(2);
    Status ours_st;
    std::string ours_values, ours_bytes;
    if (reply) {
      ReplyIPDisable m;
      ours_st = m.Unmarshal(in);
      ours_values = m.String();
      ours_bytes = m.Marshal();
    } else {
      IPDisable m;
      ours_st = m.Unmarshal(in);
      ours_values = m.String();
      ours_bytes = m.Marshal();
    }
    auto theirs = peer.New(reply ? "pb.ReplyIPDisable" : "pb.IPDisable");
    // The decoders may differ on what they reject, so such an input is passed over and not
    // counted.
    if (!ours_st.ok() || !theirs->ParseFromString(in)) continue;
    ++both;
    // Our re-encoded bytes go back through libprotobuf, so the comparison covers the kept unknown
    // fields as well as the known ones.
    auto again = peer.New(reply ? "pb.ReplyIPDisable" : "pb.IPDisable");
    ASSERT_TRUE(again->ParseFromString(ours_bytes)) << ToHex(in);
    ASSERT_EQ(again->ShortDebugString(), theirs->ShortDebugString()) << ToHex(in);
    // Our values as libprotobuf sees them.
    const auto* d = theirs->GetDescriptor();
    const auto* r = theirs->GetReflection();
    // The values libprotobuf read are put into a message of our own type, so both sides are
    // printed by the same String().
    std::string expect;
    if (reply) {
      ReplyIPDisable v;
      v.SetStatus(r->GetInt32(*theirs, d->FindFieldByName("Status")));
      v.SetMsg(r->GetString(*theirs, d->FindFieldByName("Msg")));
      expect = v.String();
    } else {
      IPDisable v;
      v.SetIP(r->GetString(*theirs, d->FindFieldByName("IP")));
      v.SetExt(r->GetString(*theirs, d->FindFieldByName("Ext")));
      expect = v.String();
    }
    ASSERT_EQ(ours_values, expect) << ToHex(in);
  }
  // Guards against a test that passes because nearly all inputs were skipped.
  EXPECT_GT(both, 1000);
}

}  // namespace
}  // namespace rampart::pb
