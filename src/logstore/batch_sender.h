// BatchSender: where the producer's sealed batches go, and the log service's answer to each
// (accepted, or the ServiceError: HTTP status, error code, message, request id, peer, the
// time-out that ended it). The real one is the project's HTTP client (PutLogs); tests
// answer from a script.
//
// Thread-safety: Send is called by every sender thread at once; AbortUploads from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "logstore/client.h"

namespace rampart::logstore {

class BatchSender {
 public:
  virtual ~BatchSender() = default;

  // Sends one batch to `logstore`: `body` is the LZ4-compressed LogGroup of `raw_size` bytes.
  // Blocks until the answer, a time-out, or AbortUploads.
  virtual LogProject::PutResult Send(std::string_view logstore, std::string_view body,
                                     std::size_t raw_size) = 0;
  // Ends the sends in progress and fails later ones at once (a stop that has given up
  // waiting). Irreversible.
  virtual void AbortUploads() = 0;
};

// The project's PutLogs. `project` must outlive it.
class ProjectSender final : public BatchSender {
 public:
  explicit ProjectSender(LogProject& project) : project_(project) {}
  LogProject::PutResult Send(std::string_view logstore, std::string_view body,
                             std::size_t raw_size) override {
    return project_.PutLogs(logstore, body, raw_size);
  }
  void AbortUploads() override { project_.AbortUploads(); }

 private:
  LogProject& project_;
};

}  // namespace rampart::logstore
