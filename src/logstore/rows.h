// Rows: the rows of a query result, kept compact. A result may hold a million rows, so the
// texts of all rows live in one character buffer, field names are stored once per result, and a
// row is a run of 16-byte cells (name index, value offset, value length).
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
    std::size_t size() const { return end_ - begin_; }
    std::string_view key(std::size_t i) const;
    std::string_view value(std::size_t i) const;
    // A copy as an ordinary map.
    std::map<std::string, std::string> ToMap() const;

   private:
    friend class Rows;
    Row(const Rows* rows, std::size_t begin, std::size_t end) : rows_(rows), begin_(begin), end_(end) {}
    const Rows* rows_;
    std::size_t begin_;
    std::size_t end_;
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

  std::size_t size() const { return row_begin_.size(); }
  bool empty() const { return row_begin_.empty(); }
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
  struct Cell {
    uint32_t key;
    uint32_t size;
    uint64_t offset;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  uint32_t Intern(std::string_view key);

  std::string text_;
  std::vector<std::string> keys_;
  std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> key_index_;
  std::vector<Cell> cells_;
  std::vector<uint32_t> row_begin_;  // index of each row's first cell
  std::size_t open_begin_ = 0;       // first cell of the row being built
};

}  // namespace rampart::logstore
