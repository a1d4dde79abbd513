// What the runner hands to a handler: one consumed message, and what the handler answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/status.h"

namespace rampart::kafka {

// A view of one consumed message. The bytes belong to the runner and stay valid only
// during the handler call that receives the view.
struct Message {
  std::string_view topic;
  int32_t partition = 0;
  int64_t offset = 0;
  std::string_view key;
  std::string_view value;
  int64_t timestamp_ms = -1;  // -1 when the message carries none
};

// A handler's answer: mark the message as consumed (its offset is committed), and an
// error to log (OK for none). Both may be set.
struct HandlerResult {
  bool mark = false;
  Status error;
};

// Called on up to worker_count runner threads at once: must be thread-safe.
using ConsumerHandler = std::function<HandlerResult(const Message&)>;

}  // namespace rampart::kafka
