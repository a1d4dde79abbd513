// The TCP frame protocol: writing frames, reading them blocking and
// incrementally, every error at every stage, and bounded memory for frames
// that claim more than arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "rivet/codec/proto/codec.h"
#include "rivet/codec/proto/header.h"
#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/testing/hex.h"
#include "rivet/testing/readers.h"
#include "testing/allocation_counter.h"

namespace rampart::rivet {
namespace {

using testing::ChunkReader;
using testing::Hex;
using testing::ToHex;

const TcpProtocol& P() { return TcpProtocol::Instance(); }

// Encodes `m` into a fresh buffer and returns the bytes. A failed encode is recorded without
// stopping the test, so the result may then be a partial frame.
std::string Frame(const Message& m) {
  Buffer b;
  Status st = P().EncodeMessage(m, b);
  EXPECT_TRUE(st.ok()) << st.message();
  return b.Bytes();
}

TEST(FrameEncodeTest, Layout) {
  MessagePtr m = ProtoCodec::Instance().NewMessage();
  // Four prefix bytes, then the total length and the header length, four bytes each with the high
  // byte first. The total counts these 12 bytes too, so an empty message gives 0x0C.
  EXPECT_EQ(ToHex(Frame(*m)), "AC DF 00 00 00 00 00 0C 00 00 00 00");
  m->SetType(12);
  m->SetData(Hex("01 02"));
  // Total 0x10 is 12 fixed bytes plus 2 of header plus 2 of body. The header "30 0C" is protobuf
  // field 6 as a varint with the value 12.
  EXPECT_EQ(ToHex(Frame(*m)), "AC DF 00 00 00 00 00 10 00 00 00 02 30 0C 01 02");
  // Appends; never clears.
  Buffer b;
  b.Append("x");
  ASSERT_TRUE(P().EncodeMessage(*m, b).ok());
  ASSERT_TRUE(P().EncodeMessage(*m, b).ok());
  EXPECT_EQ(b.Bytes().size(), 1u + 2 * 16);
}

TEST(FrameEncodeTest, NoAllocationBeyondTheBuffer) {
  MessagePtr m = ProtoCodec::Instance().NewMessage();
  m->SetService("Rampart");
  m->SetMethod("IPDisable");
  m->SetSeq(77);
  m->SetType(12);
  m->SetMeta("trace", "abc");
  m->SetData(std::string(100, 'b'));
  Buffer b;
  // Room for the whole frame is reserved before the count is taken, so an allocation seen in the
  // loop comes from encoding or from Reset giving the storage up.
  b.Bytes().reserve(4096);
  const size_t before = ::rampart::testing::allocations.load();
  for (int i = 0; i < 100; ++i) {
    b.Reset();
    ASSERT_TRUE(P().EncodeMessage(*m, b).ok());
  }
  EXPECT_EQ(::rampart::testing::allocations.load() - before, 0u);
}

// A codec whose Encode and Decode always fail. NewMessage still goes to ProtoCodec, so messages
// made through it are usable.
class FailingCodec : public Codec {
 public:
  Status Decode(std::string_view, ProtoMessage&) const override { return Status::Internal("no"); }
  Result<std::string> Encode(const ProtoMessage&) const override { return Status::Internal("cannot encode"); }
  MessagePtr NewMessage() const override { return ProtoCodec::Instance().NewMessage(); }
};

TEST(FrameEncodeTest, CodecFailureIsWrapped) {
  FailingCodec failing;
  RegisterCodec(failing);
  MessagePtr m = ProtoCodec::Instance().NewMessage();
  Buffer b;
  Status st = P().EncodeMessage(*m, b);
  // The codec is process-wide and `failing` is a local, so ProtoCodec is put back before anything
  // is checked; otherwise later tests would encode through an object that no longer exists.
  RegisterCodec(ProtoCodec::Instance());
  EXPECT_EQ(st.message(), "failed to encode message: cannot encode");
}

// One decoding outcome, checked through every reading path.
struct DecodeCase {
  const char* name;
  const char* hex;
  const char* error;  // nullptr: a message; "EOF": the end-of-stream error itself
  // The expected header String(); like `body`, it is compared only when `error` is null.
  const char* values = "";
  const char* body = "";
};

// A stream that ends exactly after the prefix or after the total length gives EOF, while one that
// ends inside a later field gives "unexpected EOF". Totals below 12 cannot hold the fixed fields
// and are refused. With total 12 no byte is left for a header, so header length 1 is too large.
// Header byte 0C is field 1 with wire type 4, an end group; ten FF bytes are a varint that never
// ends within 64 bits. Bytes 47 and 45 are reported in decimal, as 71 and 69.
const DecodeCase kDecodeCases[] = {
    {"empty stream", "", "EOF"},
    {"two prefix bytes", "AC DF", "failed to read tcp message prefix: unexpected EOF"},
    {"not our magic", "47 45 54 20", "protocol invalid, 4, 71, 69"},
    {"protocol type", "AC DF 01 00", "protocol type invalid"},
    {"ends after prefix", "AC DF 00 00", "EOF"},
    {"ends in total length", "AC DF 00 00 00 00", "unexpected EOF"},
    {"total 0", "AC DF 00 00 00 00 00 00", "message length invalid"},
    {"total 4", "AC DF 00 00 00 00 00 04", "message length invalid"},
    {"total 5", "AC DF 00 00 00 00 00 05", "message length invalid"},
    {"total 11", "AC DF 00 00 00 00 00 0B", "message length invalid"},
    {"ends after total length", "AC DF 00 00 00 00 00 10", "EOF"},
    {"ends in header length", "AC DF 00 00 00 00 00 10 00 00", "unexpected EOF"},
    {"ends in header", "AC DF 00 00 00 00 00 10 00 00 00 02 30", "unexpected EOF"},
    {"ends in body", "AC DF 00 00 00 00 00 10 00 00 00 02 30 0C 01", "unexpected EOF"},
    {"header length too large", "AC DF 00 00 00 00 00 0C 00 00 00 01", "message header length invalid"},
    {"header does not decode", "AC DF 00 00 00 00 00 0D 00 00 00 01 0C",
     "proto: Header: wiretype end group for non-group"},
    {"header overflow", "AC DF 00 00 00 00 00 16 00 00 00 0A FF FF FF FF FF FF FF FF FF FF",
     "proto: integer overflow"},
    {"empty frame", "AC DF 00 00 00 00 00 0C 00 00 00 00", nullptr},
    {"fourth byte not examined", "AC DF 00 FF 00 00 00 0C 00 00 00 00", nullptr},
    {"type 12 with body", "AC DF 00 00 00 00 00 10 00 00 00 02 30 0C 01 02", nullptr, "Type:12", "01 02"},
    {"body only", "AC DF 00 00 00 00 00 0E 00 00 00 00 05 06", nullptr, "", "05 06"},
};

// The ASSERT macros return from this helper only, so the caller goes on with its remaining cases
// and paths; `where` names the case and path in each failure.
void ExpectOutcome(const DecodeCase& c, const Result<MessagePtr>& r, const std::string& path) {
  const std::string where = std::string(c.name) + " via " + path;
  if (c.error == nullptr) {
    ASSERT_TRUE(r.has_value()) << where << ": " << r.error().message();
    ASSERT_TRUE(*r) << where;
    EXPECT_EQ((*r)->header().String(), c.values) << where;
    EXPECT_EQ(ToHex((*r)->Data()), ToHex(Hex(c.body))) << where;
  } else if (std::string(c.error) == "EOF") {
    ASSERT_FALSE(r.has_value()) << where;
    // IsEOF compares the status code as well as the text, so another status that merely reads
    // "EOF" would not pass.
    EXPECT_TRUE(IsEOF(r.error())) << where << ": " << r.error().message();
  } else {
    ASSERT_FALSE(r.has_value()) << where;
    EXPECT_EQ(r.error().message(), c.error) << where;
  }
}

// Feeds `bytes` to a FrameDecoder `chunk` bytes at a time; then the end.
Result<MessagePtr> Incremental(const std::string& bytes, size_t chunk) {
  FrameDecoder dec;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    Result<MessagePtr> r = dec.Feed(piece);
    // Feed gives an error, a finished message, or a null message when it needs more bytes; only
    // the last keeps the loop going. Bytes after the first frame are not fed again.
    if (!r.has_value() || *r) return r;
  }
  // Fail turns the end of the stream into the error that fits the stage reached, such as
  // "unexpected EOF" inside the body. An empty input skips the loop and comes straight here.
  return dec.Fail(ErrEOF());
}

TEST(FrameDecodeTest, EveryStageEveryPath) {
  for (const DecodeCase& c : kDecodeCases) {
    const std::string bytes = Hex(c.hex);
    // One byte at a time cuts every field at every position, three bytes straddle the four-byte
    // fields, and SIZE_MAX hands over the whole stream at once. The outcome must not depend on the
    // cut.
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      ChunkReader r(bytes, chunk);
      ExpectOutcome(c, P().DecodeMessage(r), "DecodeMessage/" + std::to_string(chunk));
      ExpectOutcome(c, Incremental(bytes, chunk), "FrameDecoder/" + std::to_string(chunk));
    }
  }
}

TEST(FrameDecodeTest, ReadsExactlyOneFrame) {
  MessagePtr a = ProtoCodec::Instance().NewMessage();
  a->SetSeq(1);
  a->SetData("first");
  MessagePtr b = ProtoCodec::Instance().NewMessage();
  b->SetSeq(2);
  const std::string stream = Frame(*a) + Frame(*b);
  ChunkReader r(stream);
  Result<MessagePtr> m1 = P().DecodeMessage(r);
  ASSERT_TRUE(m1.has_value());
  EXPECT_EQ(r.pos(), Frame(*a).size());  // nothing of the next frame consumed
  Result<MessagePtr> m2 = P().DecodeMessage(r);
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ((*m1)->GetSeq(), 1u);
  EXPECT_EQ((*m1)->Data(), "first");
  EXPECT_EQ((*m2)->GetSeq(), 2u);
  EXPECT_TRUE(IsEOF(P().DecodeMessage(r).error()));

  // The incremental decoder stops at each frame boundary too.
  FrameDecoder dec;
  std::string_view in = stream;
  Result<MessagePtr> f1 = dec.Feed(in);
  ASSERT_TRUE(f1.has_value() && *f1);
  // Feed takes its view by reference and moves it past the bytes it used, so what remains is
  // exactly the second frame and can be fed again.
  EXPECT_EQ(in.size(), Frame(*b).size());
  EXPECT_TRUE(dec.AtFrameStart());
  Result<MessagePtr> f2 = dec.Feed(in);
  ASSERT_TRUE(f2.has_value() && *f2);
  EXPECT_EQ((*f2)->GetSeq(), 2u);
  // With both frames finished the decoder is between frames, so the end of the stream stays a
  // clean EOF.
  EXPECT_TRUE(IsEOF(dec.Fail(ErrEOF())));
}

TEST(FrameDecodeTest, StreamFailuresArePassedOn) {
  // This has the same status code as ErrEOF() but another text, so it must not be taken for the
  // end of the stream. A failure within the four prefix bytes gets the prefix text in front; later
  // ones come through unchanged, even in the middle of a header.
  const Status boom = Status::Unavailable("boom");
  struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "failed to read tcp message prefix: boom"},
      {"AC", "failed to read tcp message prefix: boom"},
      {"AC DF 00 00", "boom"},
      {"AC DF 00 00 00 00 00 10", "boom"},
      {"AC DF 00 00 00 00 00 10 00 00 00 02 30", "boom"},
  };
  for (const auto& c : cases) {
    ChunkReader r(Hex(c.hex), SIZE_MAX, boom);
    EXPECT_EQ(P().DecodeMessage(r).error().message(), c.error) << c.hex;
  }
}

TEST(FrameDecodeTest, ClaimedSizeIsNotReservedUpFront) {
  // A frame claiming 4 GiB - 1 of which only 1 MiB arrives.
  std::string bytes = Hex("AC DF 00 00 FF FF FF FF 00 00 00 00");
  // The header length is 0, so these bytes are all body: 1048576 of the 4294967283 that the total
  // length calls for.
  bytes.append(1 << 20, 'x');
  ::rampart::testing::largest_allocation.store(0);
  ChunkReader r(bytes, 4096);
  Result<MessagePtr> m = P().DecodeMessage(r);
  EXPECT_EQ(m.error().message(), "unexpected EOF");
  EXPECT_LE(::rampart::testing::largest_allocation.load(), size_t{4} << 20);  // a few times what arrived, not 4 GiB

  ::rampart::testing::largest_allocation.store(0);
  // The counter was set to zero again so that the incremental path is measured on its own.
  EXPECT_EQ(Incremental(bytes, 4096).error().message(), "unexpected EOF");
  EXPECT_LE(::rampart::testing::largest_allocation.load(), size_t{4} << 20);
}

TEST(FrameDecodeTest, LargeFramesArriveWholeWithoutDoubling) {
  // Bodies and headers on both sides of the direct/chunked boundary and of
  // a chunk's size; the only large allocation is the finished part itself.
  const size_t sizes[] = {kFrameReadStep, kFrameReadStep + 1, 3 * kFrameReadStep + 17, kFrameChunk,
                          2 * kFrameChunk + 5};
  // As bodies, 65536 bytes are read directly and 65537 go through a chunk; 1 MiB fills one chunk
  // exactly, and 2 MiB + 5 needs a third chunk of 5 bytes. As headers, the parts are a few bytes
  // longer because of the field's tag and length, so even the first size is chunked.
  for (size_t size : sizes) {
    for (bool in_header : {false, true}) {
      MessagePtr m = ProtoCodec::Instance().NewMessage();
      std::string part(size, '\0');
      // 26 does not divide the chunk size, so the second chunk starts with another letter ('w')
      // than the first, and chunks joined in the wrong order would show.
      for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>('a' + i % 26);
      if (in_header) {
        m->SetService(part);
        m->SetData("tail");
      } else {
        m->SetService("svc");
        m->SetData(part);
      }
      const std::string frame = Frame(*m);
      for (bool blocking : {true, false}) {
        ::rampart::testing::largest_allocation.store(0);
        // 10000 divides neither 64 KiB nor 1 MiB, so the pieces do not line up with the ends of
        // chunks.
        ChunkReader r(frame, 10000);
        Result<MessagePtr> back = blocking ? P().DecodeMessage(r) : Incremental(frame, 10000);
        const std::string what = std::to_string(size) + (in_header ? " header" : " body") +
                                 (blocking ? " blocking" : " incremental");
        ASSERT_TRUE(back.has_value()) << what;
        EXPECT_EQ((*back)->GetService(), in_header ? part : "svc") << what;
        EXPECT_TRUE((*back)->Data() == (in_header ? "tail" : part)) << what;
        // The 64 spare bytes leave room for a string's terminator and for the tag and length that
        // a header adds to `size`.
        EXPECT_LE(::rampart::testing::largest_allocation.load(), size + 64) << what;  // the part once, never twice its size
      }
    }
  }
}

TEST(FrameDecodeTest, MaximumFrameSize) {
  const std::string header_free = "AC DF 00 00 00 00 03 E8 00 00 00 00";  // total 1000
  // The limit applies to the total length, fixed fields included, and is itself allowed: 1000 is
  // refused against 999 but read against 1000, giving a body of 988 bytes.
  struct {
    uint64_t max;
    const char* error;  // null: the frame is read
  } cases[] = {
      {999, "message length 1000 exceeds the limit of 999 bytes"},
      {12, "message length 1000 exceeds the limit of 12 bytes"},
      {1000, nullptr},
  };
  for (const auto& c : cases) {
    std::string frame = Hex(header_free);
    frame.append(1000 - 12, 'b');
    // Refused on the length alone: only the eight bytes up to it are taken.
    FrameDecoder dec(ProtoCodec::Instance(), c.max);
    std::string_view in = frame;
    Result<MessagePtr> r = dec.Feed(in);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value()) << c.max;
      EXPECT_EQ(r.error().message(), c.error);
      // Four prefix bytes plus the four of the total length; the rest of the frame stays in the
      // view.
      EXPECT_EQ(frame.size() - in.size(), 8u);
    } else {
      ASSERT_TRUE(r.has_value() && *r) << c.max;
      EXPECT_EQ((*r)->Data().size(), 1000u - 12);
    }
  }
}

TEST(MessagePoolTest, CloneAndRecycle) {
  MessagePtr src = GetMessage();
  src->SetService("S");
  src->SetSeq(9);
  src->SetMeta("k", "v");
  src->SetData("body");
  MessagePtr c = CloneMessage(*src);
  EXPECT_EQ(c->GetService(), "S");
  EXPECT_EQ(c->GetSeq(), 9u);
  EXPECT_EQ(c->GetMeta("k"), "v");
  EXPECT_TRUE(c->Data().empty());
  EXPECT_EQ(c->GetMetaData(), src->GetMetaData());  // shallow: one shared map
  c->SetType(12);
  c->SetMeta("k", "changed");  // copies the shared map first
  EXPECT_EQ(src->GetMeta("k"), "v");
  EXPECT_EQ(src->GetType(), 0u);
  // Unknown fields of a request are written again in its clone.
  MessagePtr with_unknown = GetMessage();
  // "40 01" is field 8 as a varint with the value 1. The header keeps it as unknown bytes, and the
  // clone must write the same two bytes.
  ASSERT_TRUE(with_unknown->header().Unmarshal(Hex("40 01")).ok());
  EXPECT_EQ(ToHex(CloneMessage(*with_unknown)->header().Marshal()), "40 01");

  // Kept for comparing addresses only. It must not be dereferenced after PutMessage, which may
  // delete the message instead of keeping it.
  Message* raw = c.get();
  PutMessage(std::move(c));
  MessagePtr again = GetMessage();
  if (again.get() == raw) {  // the pool may or may not hand the same object back
    EXPECT_EQ(again->header().Size(), 0u);
    EXPECT_TRUE(again->Data().empty());
  }
  EXPECT_EQ(src->GetService(), "S");  // the source is untouched
}

}  // namespace
}  // namespace rampart::rivet
