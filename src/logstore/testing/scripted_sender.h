// Test helper: a BatchSender that answers from the test's script instead of over HTTP. It
// opens each batch (LZ4, then the LogGroup) so that the script can answer by what the records
// hold, keeps every batch it was given, and can hold sends until the test lets them go (or an
// abort ends them, answered as the HTTP client answers an aborted upload).
#pragma once

#include <lz4.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logstore/batch_sender.h"
#include "logstore/log_group.h"

namespace rampart::logstore::testing {

// One batch as the service would read it: the value of each record's first content, in order.
struct SentBatch {
  std::string logstore;
  std::string topic;
  std::string source;
  std::vector<std::string> values;
};

// The LogGroup's records and tail, read the way the service reads them. False on bytes that
// are not a LogGroup.
inline bool ReadGroup(std::string_view group, SentBatch& out) {
  auto varint = [](std::string_view& s, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && !s.empty(); shift += 7) {
      const auto byte = static_cast<uint8_t>(s.front());
      s.remove_prefix(1);
      v |= uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80u) == 0) return true;
    }
    return false;
  };
  // One length-delimited field: its number and bytes.
  auto field = [&](std::string_view& s, uint64_t& number, std::string_view& bytes) {
    uint64_t key, length;
    if (!varint(s, key)) return false;
    number = key >> 3;
    if ((key & 7) == 0) {  // a varint field (a Log's time): no bytes
      bytes = {};
      return varint(s, length);
    }
    if ((key & 7) != 2 || !varint(s, length) || length > s.size()) return false;
    bytes = s.substr(0, length);
    s.remove_prefix(length);
    return true;
  };
  uint64_t number;
  std::string_view bytes;
  while (!group.empty()) {
    if (!field(group, number, bytes)) return false;
    if (number == 3) out.topic = std::string(bytes);
    if (number == 4) out.source = std::string(bytes);
    if (number != 1) continue;
    std::string_view log = bytes, content, value;
    std::string first;
    while (!log.empty()) {
      if (!field(log, number, content)) return false;
      if (number != 2 || !first.empty()) continue;
      while (!content.empty()) {
        if (!field(content, number, value)) return false;
        if (number == 2) first = std::string(value);
      }
    }
    out.values.push_back(first);
  }
  return true;
}

class ScriptedSender final : public BatchSender {
 public:
  using Answer = std::function<LogProject::PutResult(const SentBatch&)>;

  // Every batch is accepted until a script is set.
  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // While held, sends wait (after being recorded) until Release() or an abort.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  LogProject::PutResult Send(std::string_view logstore, std::string_view body, std::size_t raw_size) override {
    SentBatch batch;
    batch.logstore = std::string(logstore);
    std::string group(raw_size, '\0');
    const int n = LZ4_decompress_safe(body.data(), group.data(), static_cast<int>(body.size()),
                                      static_cast<int>(group.size()));
    if (n != static_cast<int>(raw_size) || !ReadGroup(group, batch)) batch.values = {"<unreadable>"};
    std::unique_lock lock(mu_);
    sent_.push_back(batch);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || aborted_; });
    if (aborted_) {
      LogProject::PutResult aborted;
      aborted.error.message = "Callback aborted";
      aborted.error.peer = "http://127.0.0.1:1";
      return aborted;
    }
    Answer answer = answer_;
    lock.unlock();
    if (!answer) return {.ok = true};
    return answer(batch);
  }

  void AbortUploads() override {
    {
      std::lock_guard lock(mu_);
      aborted_ = true;
    }
    cv_.notify_all();
  }

  bool aborted() {
    std::lock_guard lock(mu_);
    return aborted_;
  }

  std::vector<SentBatch> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // Waits (real time, at most `timeout`) until `n` sends were made.
  bool WaitForSends(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
  bool held_ = false;
  bool aborted_ = false;
  std::vector<SentBatch> sent_;
};

}  // namespace rampart::logstore::testing
