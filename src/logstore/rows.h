// Rows: the rows of a query result, kept compact. A result may hold a million rows, so the
// values of all rows live in one character buffer (each prefixed by its varint length), field
// names are stored once per result, the list of field names of a row (its shape) is stored once
// per distinct list, and a row itself costs 12 bytes: where its values start and its shape.
//
// A Rows value is not thread-safe for writing; const access from many threads is fine. Row
// views and the string_views they hand out point into the Rows and are valid while it lives and
// is not appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rampart::logstore {

class Rows {
 public:
  // One row: a map from field name to text value, as the service sent it.
  class Row {
   public:
    // The value of `field`, or nullopt when the row has no such field.
    std::optional<std::string_view> Get(std::string_view field) const;
    // Number of fields, and the i-th field's name and value (in the order received).
    std::size_t size() const;
    std::string_view key(std::size_t i) const;
    std::string_view value(std::size_t i) const;
    // A copy as an ordinary map.
    std::map<std::string, std::string> ToMap() const;

   private:
    friend class Rows;
    Row(const Rows* rows, std::size_t index) : rows_(rows), index_(index) {}
    const std::vector<uint32_t>& shape() const;
    const Rows* rows_;
    std::size_t index_;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Row;
    Iterator() = default;
    Row operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() { ++i_; return *this; }
    Iterator operator++(int) { Iterator t = *this; ++i_; return t; }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }

   private:
    friend class Rows;
    Iterator(const Rows* rows, std::size_t i) : rows_(rows), i_(i) {}
    const Rows* rows_ = nullptr;
    std::size_t i_ = 0;
  };

  std::size_t size() const { return row_text_.size(); }
  bool empty() const { return row_text_.empty(); }
  Row operator[](std::size_t i) const;
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

  // Building: add the fields of one row, then EndRow(). A row with no fields is allowed.
  void AddField(std::string_view key, std::string_view value);
  void EndRow();
  // Drops the fields added since the last EndRow().
  void DropOpenRow();
  void Clear();

  // Approximate heap bytes held (for tests of compactness).
  std::size_t MemoryBytes() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  uint32_t Intern(std::string_view key);
  uint32_t InternShape();
  // The value that starts at `pos` of text_; `pos` moves past it.
  std::string_view ValueAt(std::size_t& pos) const;

  std::string text_;                     // varint length + bytes, for every value
  std::vector<std::string> keys_;        // field names
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> key_index_;
  std::vector<std::vector<uint32_t>> shapes_;  // field-name lists
  std::unordered_map<std::string, uint32_t> shape_index_;  // key ids as bytes -> shape
  std::vector<uint64_t> row_text_;       // where each row's values start in text_
  std::vector<uint32_t> row_shape_;      // each row's shape
  std::vector<uint32_t> open_keys_;      // field names of the row being built
  std::size_t open_begin_ = 0;           // where the row being built starts in text_
};

}  // namespace rampart::logstore
