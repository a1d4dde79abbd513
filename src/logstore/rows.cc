/*
 * Stores rows in flat buffers: each added field has its name interned to an id and its value
 * appended to one text buffer behind a varint length, and closing the row records its start offset
 * and its interned list of ids. Reading reverses this: the shape tells how many values follow the
 * offset, and they are decoded in turn. Values have no offsets of their own, so reaching one means
 * decoding those before it.
 */
#include "logstore/rows.h"

namespace rampart::logstore {

const std::vector<uint32_t>& Rows::Row::shape() const {
  return rows_->shapes_[rows_->row_shape_[index_]];
}

std::size_t Rows::Row::size() const { return shape().size(); }

std::optional<std::string_view> Rows::Row::Get(std::string_view field) const {
  const auto& keys = shape();
  std::size_t pos = rows_->row_text_[index_];
  for (uint32_t key : keys) {
    // Decoded before the name is compared, since ValueAt is what moves pos to the next field; if a
    // name repeats, the first match wins.
    std::string_view value = rows_->ValueAt(pos);
    if (rows_->keys_[key] == field) return value;
  }
  return std::nullopt;
}

std::string_view Rows::Row::key(std::size_t i) const { return rows_->keys_[shape()[i]]; }

std::string_view Rows::Row::value(std::size_t i) const {
  std::size_t pos = rows_->row_text_[index_];
  std::string_view v;
  for (std::size_t k = 0; k <= i; ++k) v = rows_->ValueAt(pos);
  return v;
}

std::map<std::string, std::string> Rows::Row::ToMap() const {
  std::map<std::string, std::string> m;
  const auto& keys = shape();
  std::size_t pos = rows_->row_text_[index_];
  for (uint32_t key : keys) m[rows_->keys_[key]] = std::string(rows_->ValueAt(pos));
  return m;
}

Rows::Row Rows::operator[](std::size_t i) const { return Row(this, i); }

// Each length byte holds seven bits, lowest first, and a set top bit means more follow: 0xAC 0x02
// is 44 + (2 << 7) = 300.
std::string_view Rows::ValueAt(std::size_t& pos) const {
  uint64_t len = 0;
  int shift = 0;
  while (true) {
    auto byte = static_cast<unsigned char>(text_[pos++]);
    len |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
    shift += 7;
  }
  std::string_view v(text_.data() + pos, len);
  pos += len;
  return v;
}

uint32_t Rows::Intern(std::string_view key) {
  auto it = key_index_.find(key);
  if (it != key_index_.end()) return it->second;
  auto index = static_cast<uint32_t>(keys_.size());
  keys_.emplace_back(key);
  key_index_.emplace(keys_.back(), index);
  return index;
}

// The raw bytes of the ids are the lookup key, so the same names in another order form a separate
// shape.
uint32_t Rows::InternShape() {
  std::string bytes(reinterpret_cast<const char*>(open_keys_.data()), open_keys_.size() * sizeof(uint32_t));
  auto [it, inserted] = shape_index_.try_emplace(std::move(bytes), static_cast<uint32_t>(shapes_.size()));
  if (inserted) shapes_.push_back(open_keys_);
  return it->second;
}

void Rows::AddField(std::string_view key, std::string_view value) {
  open_keys_.push_back(Intern(key));
  uint64_t len = value.size();
  while (len >= 0x80) {
    text_.push_back(static_cast<char>((len & 0x7f) | 0x80));
    len >>= 7;
  }
  text_.push_back(static_cast<char>(len));
  text_.append(value);
}

void Rows::EndRow() {
  row_text_.push_back(open_begin_);
  // Must run before open_keys_ is cleared, as InternShape reads the list from there.
  row_shape_.push_back(InternShape());
  open_keys_.clear();
  open_begin_ = text_.size();
}

// Names interned for the dropped fields stay in keys_, so ids used by finished rows keep their
// meaning.
void Rows::DropOpenRow() {
  text_.resize(open_begin_);
  open_keys_.clear();
}

void Rows::Clear() { *this = Rows(); }

std::size_t Rows::MemoryBytes() const {
  std::size_t n = text_.capacity() + row_text_.capacity() * sizeof(uint64_t) +
                  row_shape_.capacity() * sizeof(uint32_t);
  for (const auto& k : keys_) n += k.capacity() + sizeof(k) + 32;
  for (const auto& s : shapes_) n += s.capacity() * sizeof(uint32_t) + sizeof(s) + 64;
  return n;
}

}  // namespace rampart::logstore
