// The key and value pairs of one log-service record.
//
// Content is a pair as callers hold it. RecordContents is a record's pairs already in the
// wire form they are sent in, written as they are added: the producer then copies them
// into a batch in one piece. Reused for record after record, it keeps its buffer. Not
// thread-safe: one object per writing thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logstore/content_wire.h"

namespace rampart::logstore {

// One content pair of a record.
struct Content {
  std::string_view key;
  std::string_view value;
};

class RecordContents {
 public:
  RecordContents() = default;
  explicit RecordContents(std::span<const Content> contents) {
    for (const Content& c : contents) Add(c.key, c.value);
  }
  RecordContents(const RecordContents&) = delete;
  RecordContents& operator=(const RecordContents&) = delete;

  // Forgets the pairs, keeping the buffer.
  void Clear() { data_.clear(); }

  // Appends one pair (any lengths; a key may repeat, as in the wire form).
  void Add(std::string_view key, std::string_view value) {
    char* p = Extend(internal::ContentBound(key.size(), value.size()));
    Commit(internal::PutContent(p, key, value));
  }

  // Appends a pair whose value is the decimal text of `value` (no sign, no padding).
  template <std::unsigned_integral U>
  void AddDecimal(std::string_view key, U value) {
    char* p = Extend(internal::ContentBound(key.size(), internal::kMaxDecimalDigits));
    Commit(internal::PutDecimalContent(p, key, value));
  }

  // The pairs in wire form: each a Log's field 2 (Content) with its key and length.
  std::string_view wire() const { return data_; }

  // The pairs as added, read back from the wire form (views into this object).
  std::vector<Content> Pairs() const;

 private:
  // Room for `most` more bytes at the end; returns where they start.
  char* Extend(std::size_t most) {
    const std::size_t size = data_.size();
    data_.resize(size + most);
    return data_.data() + size;
  }
  // Ends the pairs at `end`, written from where Extend pointed.
  void Commit(const char* end) { data_.resize(static_cast<std::size_t>(end - data_.data())); }

  std::string data_;
};

}  // namespace rampart::logstore
