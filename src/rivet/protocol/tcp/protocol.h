// The TCP frame protocol. A frame is
//   AC DF | 00 | 00 | total length (u32 BE) | header length H (u32 BE) |
//   H header bytes (Header encoding) | body
// where total length = 12 + H + body length.
//
// Reading never reserves what a frame merely claims: the header and body grow
// with the bytes actually received (FrameBytes), and a decoder made with a
// maximum frame size rejects a larger total length before reading any of the
// frame's rest. Two ways to read:
//   - TcpProtocol::DecodeMessage(stream): blocking, one frame per call;
//   - FrameDecoder: incremental, for event-loop readers that hand it bytes as
//     they arrive (Socket::AsyncFill + Socket::Buffered).
// Both give the same messages and the same errors. Thread-safe: any number of
// threads may use the protocol at once, each on its own stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "base/status.h"
#include "rivet/codec.h"
#include "rivet/io.h"
#include "rivet/message.h"
#include "rivet/protocol/tcp/frame_bytes.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {

inline constexpr uint8_t kMagic[2] = {0xAC, 0xDF};
inline constexpr size_t kFramePrefixLen = 12;
// The largest total length the format can express.
inline constexpr uint64_t kMaxFrameFormat = UINT32_MAX;

// Incremental reader of consecutive frames from one stream. Not thread-safe:
// one reader per stream. After an error it stays failed.
class FrameDecoder {
 public:
  // Frames whose total length exceeds `max_frame` fail with "message length
  // N exceeds the limit of M bytes" as soon as the length has arrived.
  explicit FrameDecoder(const Codec& codec = GetCodec(), uint64_t max_frame = kMaxFrameFormat);
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Where the next bytes of the stream go: never more than the current frame
  // still needs, so reading into it reads exactly the bytes needed. Non-empty
  // unless the decoder has failed.
  std::span<char> Next();
  // `n` bytes were written at the start of the last Next() span. Returns the
  // message when its frame is complete, null when more bytes are needed, or
  // the frame's error.
  Result<MessagePtr> Commit(size_t n);
  // Copies bytes from `in` (advancing it) until one frame completes, an error
  // occurs or `in` is used up; returns as Commit.
  Result<MessagePtr> Feed(std::string_view& in);
  // The error to report when the stream failed with `cause` (ErrEOF() when it
  // ended) at this point: ErrEOF() itself between frames.
  Status Fail(const Status& cause);
  // True when no byte of a frame is pending.
  bool AtFrameStart() const { return stage_ == Stage::kPrefix && got_ == 0; }

 private:
  enum class Stage { kPrefix, kLength, kHeaderLength, kHeader, kBody, kFailed };
  Result<MessagePtr> Advance();
  Status Failed(Status s);
  void StartStage(Stage s, size_t want);

  const Codec& codec_;
  const uint64_t max_frame_;
  std::array<char, 4> prefix_{};  // magic, type, reserved
  std::array<char, 4> length_{};  // the total length, then H
  Stage stage_ = Stage::kPrefix;
  size_t want_ = 4;     // bytes of the current stage
  size_t got_ = 0;      // of them received
  size_t rest_got_ = 0; // bytes received after the total length
  uint32_t total_ = 0;
  uint32_t header_len_ = 0;
  MessagePtr msg_;
  FrameBytes part_;  // the header, then the body, into msg_->Data()
};

// Frames messages on a byte stream; stateless, one process-wide instance.
class TcpProtocol final {
 public:
  // Reads exactly one frame from `stream` (blocking while `stream.Read`
  // blocks) and returns its message, taken from the message pool. ErrEOF()
  // itself when the stream ended between frames. After any failure the stream
  // position is undefined: read no further frames from it.
  Result<MessagePtr> DecodeMessage(Reader& stream) const;
  // Appends one frame for `m` to `buf`; neither clears nor sends it. After a
  // failure `buf` may hold part of a frame and must not be sent.
  Status EncodeMessage(const Message& m, Buffer& buf) const;
  static const TcpProtocol& Instance();
};

}  // namespace rampart::rivet
