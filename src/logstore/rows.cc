#include "logstore/rows.h"

namespace rampart::logstore {

std::optional<std::string_view> Rows::Row::Get(std::string_view field) const {
  for (std::size_t i = begin_; i < end_; ++i) {
    const Cell& c = rows_->cells_[i];
    if (rows_->keys_[c.key] == field) return std::string_view(rows_->text_).substr(c.offset, c.size);
  }
  return std::nullopt;
}

std::string_view Rows::Row::key(std::size_t i) const {
  return rows_->keys_[rows_->cells_[begin_ + i].key];
}

std::string_view Rows::Row::value(std::size_t i) const {
  const Cell& c = rows_->cells_[begin_ + i];
  return std::string_view(rows_->text_).substr(c.offset, c.size);
}

std::map<std::string, std::string> Rows::Row::ToMap() const {
  std::map<std::string, std::string> m;
  for (std::size_t i = 0; i < size(); ++i) m[std::string(key(i))] = std::string(value(i));
  return m;
}

Rows::Row Rows::operator[](std::size_t i) const {
  std::size_t begin = row_begin_[i];
  std::size_t end = i + 1 < row_begin_.size() ? row_begin_[i + 1] : open_begin_;
  return Row(this, begin, end);
}

uint32_t Rows::Intern(std::string_view key) {
  auto it = key_index_.find(key);
  if (it != key_index_.end()) return it->second;
  auto index = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);
  key_index_.emplace(keys_.back(), index);
  return index;
}

void Rows::AddField(std::string_view key, std::string_view value) {
  cells_.push_back(Cell{Intern(key), static_cast<uint32_t>(value.size()), text_.size()});
  text_.append(value);
}

void Rows::EndRow() {
  row_begin_.push_back(static_cast<uint32_t>(open_begin_));
  open_begin_ = cells_.size();
}

void Rows::DropOpenRow() {
  if (cells_.size() > open_begin_) {
    text_.resize(cells_[open_begin_].offset);
    cells_.resize(open_begin_);
  }
}

void Rows::Clear() {
  text_.clear();
  keys_.clear();
  key_index_.clear();
  cells_.clear();
  row_begin_.clear();
  open_begin_ = 0;
}

std::size_t Rows::MemoryBytes() const {
  std::size_t n = text_.capacity() + cells_.capacity() * sizeof(Cell) +
                  row_begin_.capacity() * sizeof(uint32_t);
  for (const auto& k : keys_) n += k.capacity() + sizeof(k) + 32;
  return n;
}

}  // namespace rampart::logstore
