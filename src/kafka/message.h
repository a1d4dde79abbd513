// What the runner hands to a handler: one consumed message, and what the handler answers.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace rampart::kafka {

class PartitionOffsets;

// A message's acknowledgement, for a handler that answers later (HandlerResult::deferred):
// Finish() once tells the runner that the message is done and marked, from any thread.
struct Ack {
  PartitionOffsets* partition = nullptr;
  int64_t offset = 0;

  void Finish() const;
  // The same for several messages of one partition (one lock for all), in the plain-function
  // form of a completion that carries (context, numbers): FinishAll(ack.partition, offsets).
  static void FinishAll(void* partition, std::span<const int64_t> offsets);
  // The topic and partition of the messages that context stands for ("" and 0 for null).
  static const std::string& TopicOf(void* partition);
  static int32_t PartitionOf(void* partition);
};

// A view of one consumed message. The bytes belong to the runner and stay valid only
// during the handler call that receives the view.
struct Message {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string_view key;
  std::string_view value;
  int64_t timestamp_ms = -1;  // -1 when the message carries none
  Ack ack;
};

// A handler's answer: mark the message as consumed, and an error to log (OK for none). Both
// may be set. A message is done when its handler returns, or, when `deferred`, when its `ack`
// is finished (then marked, whatever `mark` says). Per partition, the offsets committed are
// those up to the last marked message before the first one that is not done yet.
struct HandlerResult {
  bool mark = false;
  Status error;
  bool deferred = false;
};

// Called on up to worker_count runner threads at once: must be thread-safe.
using ConsumerHandler = std::function<HandlerResult(const Message&)>;

}  // namespace rampart::kafka
