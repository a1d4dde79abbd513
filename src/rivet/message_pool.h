// The process-wide pool of messages. Thread-safe: any thread may take and
// return messages. A message that is never put back is simply deleted by its
// owner; the pool keeps a bounded number of idle messages and may drop any.
#pragma once

#include "rivet/message.h"

namespace rampart::rivet {

// An idle message (reset header, empty body) or, when none is idle, a new one
// made by the process-wide codec's NewMessage.
MessagePtr GetMessage();
// Resets `m` and makes it idle. Null is ignored.
void PutMessage(MessagePtr m);
// A pooled message whose header holds a copy of source's header values and whose
// body is empty.
MessagePtr CloneMessage(const Message& source);

}  // namespace rampart::rivet
