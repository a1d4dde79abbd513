// The rivet TCP frame decoder on arbitrary streams. The same bytes are read
// three ways — the blocking DecodeMessage over a reader that hands out small
// pieces, FrameDecoder::Feed in chunks, FrameDecoder::Next/Commit one byte at
// a time — and all three must give the same messages and the same final
// error. Every decoded message must survive EncodeMessage and a second decode
// unchanged. The first input byte picks the chunk sizes.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rivet/codec.h"
#include "rivet/io.h"
#include "rivet/protocol/tcp/protocol.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {
namespace {

// What a reading of a stream produced: one line per message, then the error.
struct Outcome {
  std::vector<std::string> messages;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

std::string Describe(const Message& m) {
  Result<std::string> header = GetCodec().Encode(m.header());
  FUZZ_CHECK(header.has_value());
  return *header + "|" + m.Data();
}

std::string StatusText(const Status& s) { return std::to_string(static_cast<int>(s.code())) + ":" + s.message(); }

class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view in, size_t piece) : in_(in), piece_(piece) {}
  Result<size_t> Read(std::span<char> p) override {
    if (p.empty()) return size_t{0};
    if (in_.empty()) return ErrEOF();
    const size_t n = std::min({p.size(), in_.size(), piece_});
    std::copy_n(in_.data(), n, p.data());
    in_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view in_;
  size_t piece_;
};

Outcome Blocking(std::string_view in, size_t piece) {
  PieceReader reader(in, piece);
  Outcome out;
  for (;;) {
    Result<MessagePtr> m = TcpProtocol::Instance().DecodeMessage(reader);
    if (!m.has_value()) {
      out.error = StatusText(m.error());
      return out;
    }
    out.messages.push_back(Describe(**m));
  }
}

Outcome Fed(std::string_view in, size_t chunk) {
  FrameDecoder dec;
  Outcome out;
  while (!in.empty()) {
    std::string_view piece = in.substr(0, chunk);
    in.remove_prefix(piece.size());
    while (!piece.empty()) {
      Result<MessagePtr> m = dec.Feed(piece);
      if (!m.has_value()) {
        out.error = StatusText(dec.Fail(m.error()));
        // A decoder that failed keeps failing.
        FUZZ_CHECK(dec.Next().empty());
        return out;
      }
      if (*m) out.messages.push_back(Describe(**m));
    }
  }
  out.error = StatusText(dec.Fail(ErrEOF()));
  return out;
}

Outcome ByteByByte(std::string_view in) {
  FrameDecoder dec;
  Outcome out;
  for (char c : in) {
    std::span<char> dst = dec.Next();
    // Memory follows the bytes received, never what a frame claims: at most one
    // mapped chunk ahead of them.
    FUZZ_CHECK(!dst.empty() && dst.size() <= kFrameChunk);
    dst[0] = c;
    Result<MessagePtr> m = dec.Commit(1);
    if (!m.has_value()) {
      out.error = StatusText(dec.Fail(m.error()));
      return out;
    }
    if (*m) {
      FUZZ_CHECK(dec.AtFrameStart());
      out.messages.push_back(Describe(**m));
    }
  }
  out.error = StatusText(dec.Fail(ErrEOF()));
  return out;
}

}  // namespace
}  // namespace rampart::rivet

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rampart;
  using namespace rampart::rivet;
  rampart::fuzz::Cursor cur(rampart::fuzz::AsText(data, size));
  const uint8_t steer = cur.Byte();
  const std::string_view in = cur.Rest();

  const Outcome blocking = Blocking(in, 1 + steer % 5);
  const Outcome fed = Fed(in, 1 + steer / 5 % 97);
  const Outcome single = ByteByByte(in);
  FUZZ_CHECK(blocking == fed);
  FUZZ_CHECK(fed == single);

  // Re-encode every message and read it back.
  FrameDecoder dec;
  std::string_view rest = in;
  for (;;) {
    Result<MessagePtr> m = dec.Feed(rest);
    if (!m.has_value() || !*m) break;
    Buffer buf;
    FUZZ_CHECK(TcpProtocol::Instance().EncodeMessage(**m, buf).ok());
    std::string_view frame = buf.Bytes();
    FrameDecoder again;
    Result<MessagePtr> back = again.Feed(frame);
    FUZZ_CHECK(back.has_value() && *back);
    FUZZ_CHECK(frame.empty());
    FUZZ_CHECK(Describe(**back) == Describe(**m));
  }
  return 0;
}
