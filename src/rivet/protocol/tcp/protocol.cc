/*
 * Turns a byte stream into messages stage by stage, and messages back into frames. The caller
 * writes stream bytes into the span from Next and reports the count to Commit; once a stage has
 * all its bytes, Advance checks them and sets up the following stage or hands out the message.
 * Feed drives this pair from memory and DecodeMessage from a blocking reader, so both share the
 * same checks. EncodeMessage is the reverse path.
 */
#include "rivet/protocol/tcp/protocol.h"

#include <cstring>
#include <string>

#include "rivet/message_pool.h"
#include "rivet/protocol/tcp/errors.h"

namespace rampart::rivet {
namespace {

// Goes through uint8_t because plain char may be signed, and a byte such as 0xFF would then widen
// to 0xFFFFFFFF. The bytes 00 00 01 02 give 258.
uint32_t BigEndian32(const std::array<char, 4>& b) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

FrameDecoder::FrameDecoder(const Codec& codec, uint64_t max_frame) : codec_(codec), max_frame_(max_frame) {}

void FrameDecoder::StartStage(Stage s, size_t want) {
  stage_ = s;
  want_ = want;
  got_ = 0;
}

// Makes an error permanent: at kFailed, Next returns an empty span and Commit refuses. part_ lets
// go first because it writes into the message's string.
Status FrameDecoder::Failed(Status s) {
  stage_ = Stage::kFailed;
  part_.Release();
  msg_.reset();
  return s;
}

std::span<char> FrameDecoder::Next() {
  switch (stage_) {
    case Stage::kPrefix:
      return std::span<char>(prefix_).subspan(got_, want_ - got_);
    case Stage::kLength:
    case Stage::kHeaderLength:
      return std::span<char>(length_).subspan(got_, want_ - got_);
    case Stage::kHeader:
    case Stage::kBody:
      return part_.Next();
    case Stage::kFailed:
      break;
  }
  return {};
}

Result<MessagePtr> FrameDecoder::Commit(size_t n) {
  if (stage_ == Stage::kFailed) return Status::FailedPrecondition("frame decoder failed before");
  got_ += n;
  // Runs on across header length, header and body, while got_ restarts with each stage; Fail needs
  // the sum.
  if (stage_ != Stage::kPrefix && stage_ != Stage::kLength) rest_got_ += n;
  if (stage_ == Stage::kHeader || stage_ == Stage::kBody) part_.Commit(n);
  if (got_ < want_) return MessagePtr();
  return Advance();
}

// The current stage is complete: check it and move on.
Result<MessagePtr> FrameDecoder::Advance() {
  while (true) {
    switch (stage_) {
      case Stage::kPrefix: {
        const auto* b = reinterpret_cast<const uint8_t*>(prefix_.data());
        if (b[0] != kMagic[0] || b[1] != kMagic[1]) {
          return Failed(Status::InvalidArgument(std::string(kErrProtocolInvalidText) + ", 4, " +
                                                std::to_string(b[0]) + ", " + std::to_string(b[1])));
        }
        if (b[2] != 0) return Failed(Status::InvalidArgument(std::string(kErrProtocolTypeText)));
        StartStage(Stage::kLength, 4);
        return MessagePtr();
      }
      case Stage::kLength:
        total_ = BigEndian32(length_);
        // This lower bound keeps total_ - kFramePrefixLen from wrapping around below.
        if (total_ < kFramePrefixLen) return Failed(Status::InvalidArgument(std::string(kErrMessageLengthText)));
        if (total_ > max_frame_) {
          return Failed(Status::InvalidArgument("message length " + std::to_string(total_) +
                                                " exceeds the limit of " + std::to_string(max_frame_) +
                                                " bytes"));
        }
        rest_got_ = 0;
        StartStage(Stage::kHeaderLength, 4);
        return MessagePtr();
      case Stage::kHeaderLength:
        header_len_ = BigEndian32(length_);
        if (header_len_ > total_ - kFramePrefixLen) {
          return Failed(Status::InvalidArgument(std::string(kErrHeaderLengthText)));
        }
        msg_ = GetMessage();
        StartStage(Stage::kHeader, header_len_);
        part_.Start(want_, msg_->Data());
        // An empty stage is passed at once, since Next would return an empty span for it, which
        // callers take as failure. With total 12 and H 0 the loop runs through header and body and
        // returns the message on the twelfth byte.
        if (want_ > 0) return MessagePtr();
        continue;
      case Stage::kHeader: {
        part_.Finish();
        std::string& data = msg_->Data();
        Status st = codec_.Decode(std::string_view(data.data(), header_len_), msg_->header());
        if (!st.ok()) return Failed(std::move(st));
        // The header only borrowed this string, so it is emptied before the body goes in. For
        // total 20 and H 3 the body is 20 - 12 - 3 = 5 bytes.
        data.clear();
        StartStage(Stage::kBody, total_ - kFramePrefixLen - header_len_);
        part_.Start(want_, data);
        if (want_ > 0) return MessagePtr();
        continue;
      }
      case Stage::kBody: {
        part_.Finish();
        part_.Release();
        StartStage(Stage::kPrefix, 4);
        return std::move(msg_);
      }
      case Stage::kFailed:
        return Status::FailedPrecondition("frame decoder failed before");
    }
  }
}

// Stops at the first complete frame and leaves the bytes after it in `in`, so a caller holding
// several frames has to call again.
Result<MessagePtr> FrameDecoder::Feed(std::string_view& in) {
  while (!in.empty()) {
    std::span<char> dst = Next();
    if (dst.empty()) return Status::FailedPrecondition("frame decoder failed before");
    const size_t n = std::min(dst.size(), in.size());
    std::memcpy(dst.data(), in.data(), n);
    in.remove_prefix(n);
    ASSIGN_OR_RETURN(MessagePtr m, Commit(n));
    if (m) return m;
  }
  // A frame without header and body completes on its last length byte, so
  // nothing is left pending here.
  return MessagePtr();
}

Status FrameDecoder::Fail(const Status& cause) {
  // Saved first because Failed overwrites the stage that selects the error below.
  Stage stage = stage_;
  size_t got = got_;
  size_t rest = rest_got_;
  (void)Failed(Status());
  const bool eof = IsEOF(cause);
  switch (stage) {
    case Stage::kPrefix:
      if (eof && got == 0) return cause;
      return (eof ? ErrUnexpectedEOF() : cause).Wrap(kErrReadPrefixText);
    case Stage::kLength:
      if (eof && got > 0) return ErrUnexpectedEOF();
      return cause;
    case Stage::kHeaderLength:
    case Stage::kHeader:
    case Stage::kBody:
      // Tests rest, not got: at the start of the body got is 0 although the header has arrived,
      // and an end there still cuts a frame short.
      if (eof && rest > 0) return ErrUnexpectedEOF();
      return cause;
    case Stage::kFailed:
      break;
  }
  return cause;
}

Result<MessagePtr> TcpProtocol::DecodeMessage(Reader& stream) const {
  // A fresh decoder per call loses nothing, because Next never asks for bytes beyond the current
  // frame.
  FrameDecoder dec(GetCodec());
  while (true) {
    std::span<char> dst = dec.Next();
    Result<size_t> n = stream.Read(dst);
    if (!n.has_value()) return dec.Fail(n.error());
    ASSIGN_OR_RETURN(MessagePtr m, dec.Commit(*n));
    if (m) return m;
  }
}

Status TcpProtocol::EncodeMessage(const Message& m, Buffer& buf) const {
  std::string& out = buf.Bytes();
  const size_t frame_at = out.size();
  out.append({static_cast<char>(kMagic[0]), static_cast<char>(kMagic[1]), 0, 0});
  out.append(8, '\0');  // both lengths, filled in below
  const size_t header_at = out.size();
  Status st = GetCodec().EncodeAppend(m.header(), out);
  if (!st.ok()) return st.Wrap(kErrEncodeText);
  const uint64_t header_len = out.size() - header_at;
  const uint64_t total = kFramePrefixLen + header_len + m.Data().size();
  if (total > UINT32_MAX) {
    return Status::InvalidArgument(std::string(kErrFrameTooLargeText)).Wrap(kErrEncodeText);
  }
  // Taken after the header is encoded and used before the body is appended, since either append
  // may move the string's storage. frame_at skips what the buffer held before. A 3-byte header and
  // a 5-byte body give 00 00 00 14, then 00 00 00 03.
  char* p = out.data() + frame_at + 4;
  const uint32_t t = static_cast<uint32_t>(total), h = static_cast<uint32_t>(header_len);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(t >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(h >> (24 - 8 * i));
  out.append(m.Data());
  return Status::Ok();
}

const TcpProtocol& TcpProtocol::Instance() {
  static const TcpProtocol protocol;
  return protocol;
}

}  // namespace rampart::rivet
