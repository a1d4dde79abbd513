// The key and value pairs of one log-service record.
//
// Content is a pair as callers hold it. RecordContents is a record's pairs already in the
// wire form they are sent in, written as they are added: the producer then copies them
// into a batch in one piece. Add() is inline, so at a call site with a literal key the
// key's length and bytes fold into the code. Reused for record after record, it keeps its
// buffer. Not thread-safe: one object per writing thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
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
  void Clear() { size_ = 0; }

  // Appends one pair (any lengths; a key may repeat, as in the wire form).
  [[gnu::always_inline]] void Add(std::string_view key, std::string_view value) {
    // Short pairs, with room at hand, are written here; the rest out of line.
    if (key.size() + value.size() < internal::kShortPair && capacity_ - size_ >= kShortRoom) {
      char* const data = data_.get();
      size_ = static_cast<std::size_t>(internal::PutShortContent(data + size_, key, value) - data);
      return;
    }
    AddSlow(key, value);
  }

  // Appends a pair whose value is the decimal text of `value` (no sign, no padding),
  // written in place.
  [[gnu::always_inline]] void AddDecimal(std::string_view key, uint64_t value) {
    const std::size_t k = key.size(), digits = internal::DecimalDigits(value);
    if (k + digits < internal::kShortPair && capacity_ - size_ >= kShortRoom) {
      char* const data = data_.get();
      char* p = internal::PutShortHead(data + size_, key, digits);
      internal::PutDecimal(p, value, digits);
      size_ = static_cast<std::size_t>(p + digits - data);
      return;
    }
    AddDecimalSlow(key, value);
  }

  // The pairs in wire form: each a Log's field 2 (Content) with its key and length.
  std::string_view wire() const { return {data_.get(), size_}; }

  // The pairs as added, read back from the wire form (views into this object).
  std::vector<Content> Pairs() const;

 private:
  // The most a short pair takes: its bytes and six of lengths and field keys.
  static constexpr std::size_t kShortRoom = internal::kShortPair + 6;

  void AddSlow(std::string_view key, std::string_view value);
  void AddDecimalSlow(std::string_view key, uint64_t value);
  void Grow(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rampart::logstore
