// Protocol: frames messages on a byte stream. The process-wide protocol is
// the TCP frame protocol (rivet/protocol/tcp/protocol.h) unless
// RegisterProtocol replaced it at start-up.
#pragma once

#include "base/result.h"
#include "base/status.h"
#include "rivet/io.h"
#include "rivet/message.h"
#include "rivet/util/bufferpool/buffer_pool.h"

namespace rampart::rivet {

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Reads exactly one frame from `stream` (blocking while `stream.Read`
  // blocks) and returns its message, taken from the message pool. ErrEOF()
  // itself when the stream ended between frames. After any failure the stream
  // position is undefined: read no further frames from it.
  virtual Result<MessagePtr> DecodeMessage(Reader& stream) const = 0;
  // Appends one frame for `m` to `buf`; neither clears nor sends it. After a
  // failure `buf` may hold part of a frame and must not be sent.
  virtual Status EncodeMessage(const Message& m, Buffer& buf) const = 0;
};

// Makes `protocol` the process-wide protocol; it must outlive every use. Call
// only at start-up, before other threads use rivet.
void RegisterProtocol(const Protocol& protocol);
const Protocol& GetProtocol();

}  // namespace rampart::rivet
