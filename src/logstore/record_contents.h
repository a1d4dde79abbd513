// The key and value pairs of one log-service record.
//
// Content is a pair as callers hold it. RecordContents is a record's pairs already in the
// wire form they are sent in, written as they are added: the producer then copies them
// into a batch in one piece. Add() is inline, so at a call site with a literal key the
// key's length and bytes fold into the code. Reused for record after record, it keeps its
// buffer. Not thread-safe: one object per writing thread.
#pragma once

#include <cassert>
#include <concepts>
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
    Commit(internal::PutContent(Extend(internal::ContentBound(key.size(), value.size())), key, value));
  }

  // Appends a pair whose value is the decimal text of `value` (no sign, no padding),
  // written in place.
  template <std::unsigned_integral U>
  [[gnu::always_inline]] void AddDecimal(std::string_view key, U value) {
    Commit(internal::PutDecimalContent(
        Extend(internal::ContentBound(key.size(), internal::kMaxDecimalDigits)), key, value));
  }

  // Appends several pairs into room made once for all of them: the write position stays
  // in a register instead of going through the object after every pair (whose byte stores
  // the compiler must assume may have changed it), and there is one room check instead of
  // one per pair. `most` is the sum of the pairs' ContentBound, with kMaxDecimalDigits as
  // the size of a decimal value; debug builds check each pair against what is left of it.
  // The pairs count once Commit() ran; nothing else may touch the object before.
  class Writer {
   public:
    [[gnu::always_inline]] Writer(RecordContents& contents, std::size_t most)
        : contents_(contents), p_(contents.Extend(most)) {
#ifndef NDEBUG
      left_ = most;
#endif
    }
    [[gnu::always_inline]] void Add(std::string_view key, std::string_view value) {
      Spend(internal::ContentBound(key.size(), value.size()));
      p_ = internal::PutContent(p_, key, value);
    }
    template <std::unsigned_integral U>
    [[gnu::always_inline]] void AddDecimal(std::string_view key, U value) {
      Spend(internal::ContentBound(key.size(), internal::kMaxDecimalDigits));
      p_ = internal::PutDecimalContent(p_, key, value);
    }
    void Commit() { contents_.Commit(p_); }

   private:
    void Spend([[maybe_unused]] std::size_t bound) {
#ifndef NDEBUG
      assert(bound <= left_ && "the pairs need more room than the writer was given");
      left_ -= bound;
#endif
    }

    RecordContents& contents_;
    char* p_;
#ifndef NDEBUG
    std::size_t left_;
#endif
  };

  // The pairs in wire form: each a Log's field 2 (Content) with its key and length.
  std::string_view wire() const { return {data_.get(), size_}; }

  // The pairs as added, read back from the wire form (views into this object).
  std::vector<Content> Pairs() const;

 private:
  // Room for `most` more bytes; returns where they start.
  [[gnu::always_inline]] char* Extend(std::size_t most) {
    if (capacity_ - size_ < most) [[unlikely]] Grow(most);
    return data_.get() + size_;
  }
  // Ends the pairs at `end`, written from where Extend pointed.
  void Commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void Grow(std::size_t more);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace rampart::logstore
