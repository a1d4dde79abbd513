#include "rivet/codec/proto/header.h"

#include <string>

#include "rivet/codec/proto/wire.h"

namespace rampart::rivet {

using internal::BytesFieldSize;
using internal::VarintSize;

namespace {

// Each key byte is the field number shifted left by three, plus the wire type: MetaData is 4 * 8 +
// 2 = 0x22, Seq is 5 * 8 + 0 = 0x28.
constexpr uint8_t kKeyService = 0x0A;
constexpr uint8_t kKeyMethod = 0x12;
constexpr uint8_t kKeyError = 0x1A;
constexpr uint8_t kKeyMetaData = 0x22;
constexpr uint8_t kKeySeq = 0x28;
constexpr uint8_t kKeyType = 0x30;
constexpr uint8_t kKeyStatus = 0x38;
constexpr uint8_t kKeyEntryKey = 0x0A;
constexpr uint8_t kKeyEntryValue = 0x12;

// Key and value both count even when empty, as the writer emits both: an empty pair takes 4 bytes,
// 0A 00 12 00.
size_t EntrySize(const std::string& k, const std::string& v) { return BytesFieldSize(k.size()) + BytesFieldSize(v.size()); }


}  // namespace

// Reset stops parking nodes at this count. ReadEntry gives back at most the one node it took, so
// the list stays within it.
constexpr size_t kMaxSpareNodes = 16;

// Leaves out the spare map and nodes, which belong to one header. Node handles are move-only, so a
// defaulted copy would be deleted.
Header::Header(const Header& o)
    : service_(o.service_),
      method_(o.method_),
      error_(o.error_),
      meta_(o.meta_),
      seq_(o.seq_),
      type_(o.type_),
      status_(o.status_),
      unknown_(o.unknown_) {}

Header& Header::operator=(const Header& o) {
  CopyFrom(o);
  return *this;
}

// The spares stay as they are, but the old map is let go without parking its nodes; a Reset
// beforehand saves them.
void Header::CopyFrom(const Header& o) {
  if (this == &o) return;
  service_ = o.service_;
  method_ = o.method_;
  error_ = o.error_;
  meta_ = o.meta_;
  seq_ = o.seq_;
  type_ = o.type_;
  status_ = o.status_;
  unknown_ = o.unknown_;
}

std::unique_ptr<Header> Header::Clone() const { return std::make_unique<Header>(*this); }

// One MetaData entry (p is past the field key); stores the pair. Reuses a
// spare map node when there is one.
Status Header::ReadEntry(std::string_view data, size_t& p) {
  size_t e;
  RIVET_WIRE_TRY(internal::ReadLength(data, p, e));
  // Fetched before the fields are parsed, so a failing entry can leave an empty map behind.
  MetaData& meta = MutableMeta();
  MetaData::node_type node;
  std::string key, value;
  std::string* k = &key;
  std::string* v = &value;
  if (!spare_nodes_.empty()) {
    node = std::move(spare_nodes_.back());
    spare_nodes_.pop_back();
    k = &node.key();
    v = &node.mapped();
    // The node still holds an old pair. An entry may omit its key or value, and that must then
    // read as empty, not as the old text.
    k->clear();
    v->clear();
  }
  while (p < e) {
    size_t entry_key_at = p;
    uint64_t raw;
    RIVET_WIRE_TRY(internal::ReadVarint(data, p, raw));
    int32_t number = static_cast<int32_t>(static_cast<uint32_t>(raw >> 3));
    if (number == 1) {
      RIVET_WIRE_TRY(internal::ReadText(data, p, *k));  // end checked against the whole input
    } else if (number == 2) {
      RIVET_WIRE_TRY(internal::ReadText(data, p, *v));
    } else {
      // Skipping starts at the field key, so n counts the key bytes too. The loop condition keeps
      // entry_key_at below e, so the subtraction below cannot wrap.
      ASSIGN_OR_RETURN(int64_t n, internal::SkipField(data.substr(entry_key_at)));
      if (n < 0) return ErrInvalidLengthHeader();
      if (static_cast<uint64_t>(n) > e - entry_key_at) return ErrUnexpectedEOF();
      p = entry_key_at + static_cast<size_t>(n);
    }
  }
  if (node.empty()) {
    meta.insert_or_assign(std::move(key), std::move(value));
  } else {
    // A node whose key is already present is not inserted but handed back in ret.node, which is
    // why it can be parked again after the swap.
    auto ret = meta.insert(std::move(node));
    if (!ret.inserted) {  // a later entry with the same key replaces the value
      ret.position->second.swap(ret.node.mapped());
      spare_nodes_.push_back(std::move(ret.node));
    }
  }
  p = e;
  return Status::Ok();
}

// The view points into the map, so it lasts only while that pair is left unchanged. A stored empty
// value looks the same as a missing key; HasMeta tells them apart.
std::string_view Header::GetMeta(std::string_view key) const {
  if (!meta_) return {};
  auto it = meta_->find(key);
  return it == meta_->end() ? std::string_view() : std::string_view(it->second);
}

bool Header::HasMeta(std::string_view key) const { return meta_ && meta_->find(key) != meta_->end(); }

void Header::Reset() {
  service_.clear();
  method_.clear();
  error_.clear();
  // Only a sole owner may take the map apart; otherwise a clone would lose its pairs. With 20
  // pairs and no spares yet, 16 nodes are parked and clear frees the other 4.
  if (meta_ && meta_.use_count() == 1) {
    while (!meta_->empty() && spare_nodes_.size() < kMaxSpareNodes) {
      spare_nodes_.push_back(meta_->extract(meta_->begin()));
    }
    meta_->clear();
    spare_map_ = std::move(meta_);
  }
  // Matters for a shared map: this header gives up its reference and the clone keeps the pairs.
  meta_.reset();
  seq_ = 0;
  type_ = 0;
  status_ = 0;
  unknown_.reset();
}

// SetMeta, Merge and ReadEntry get the map here before writing to it, which keeps clones
// unaffected. A spare map is already empty, since Reset clears it before parking it.
MetaData& Header::MutableMeta() {
  if (!meta_) {
    meta_ = spare_map_ ? std::move(spare_map_) : std::make_shared<MetaData>();
  } else if (meta_.use_count() > 1) {
    meta_ = std::make_shared<MetaData>(*meta_);  // shared with a clone: copy before changing
  }
  return *meta_;
}

void Header::SetMeta(std::string_view key, std::string_view value) {
  MetaData& m = MutableMeta();
  // Looking up first lets a replacement reuse the stored string and builds a new key only for a
  // new pair.
  auto it = m.find(key);
  if (it != m.end()) {
    it->second.assign(value);
  } else {
    m.emplace(std::string(key), std::string(value));
  }
}

void Header::AppendUnknown(std::string_view bytes) {
  if (!unknown_) {
    unknown_ = std::make_shared<std::string>(bytes);
  } else {
    // Clones share these bytes as well, so they are copied before being extended.
    if (unknown_.use_count() > 1) unknown_ = std::make_shared<std::string>(*unknown_);
    unknown_->append(bytes);
  }
}

// Must follow the same presence tests as MarshalToSizedBuffer, because callers allocate by this
// number. The field keys take one byte each: Seq 300 counts 1 + 2 = 3, and the pair a=b counts 6
// for the entry and 8 with its key and length.
size_t Header::Size() const {
  size_t n = 0;
  if (!service_.empty()) n += BytesFieldSize(service_.size());
  if (!method_.empty()) n += BytesFieldSize(method_.size());
  if (!error_.empty()) n += BytesFieldSize(error_.size());
  if (meta_) {
    for (const auto& [k, v] : *meta_) n += BytesFieldSize(EntrySize(k, v));
  }
  if (seq_ != 0) n += 1 + VarintSize(seq_);
  if (type_ != 0) n += 1 + VarintSize(type_);
  if (status_ != 0) n += 1 + VarintSize(status_);
  if (unknown_) n += unknown_->size();
  return n;
}

// Requires at least Size() bytes. Writing from the end means a text's length goes in after its
// content, and the fields are visited in reverse order. In a larger buffer the encoding sits at
// the end, and the returned count tells where it starts.
size_t Header::MarshalToSizedBuffer(std::span<char> buf) const {
  using namespace internal;
  char* const end = buf.data() + buf.size();
  char* p = end;
  if (unknown_) p = PutBytesBackward(p, *unknown_);
  if (status_ != 0) p = PutVarintFieldBackward(p, kKeyStatus, status_);
  if (type_ != 0) p = PutVarintFieldBackward(p, kKeyType, type_);
  if (seq_ != 0) p = PutVarintFieldBackward(p, kKeySeq, seq_);
  if (meta_) {
    // Backwards over the map so that the pairs come out in key order.
    for (auto it = meta_->rbegin(); it != meta_->rend(); ++it) {
      const auto& [k, v] = *it;
      p = PutBytesFieldBackward(p, kKeyEntryValue, v);
      p = PutBytesFieldBackward(p, kKeyEntryKey, k);
      // The entry length comes before the pair on the wire, so it is written after both: 6 for
      // a=b.
      p = PutVarintBackward(p, EntrySize(k, v));
      *--p = static_cast<char>(kKeyMetaData);
    }
  }
  if (!error_.empty()) p = PutBytesFieldBackward(p, kKeyError, error_);
  if (!method_.empty()) p = PutBytesFieldBackward(p, kKeyMethod, method_);
  if (!service_.empty()) p = PutBytesFieldBackward(p, kKeyService, service_);
  return static_cast<size_t>(end - p);
}

Status Header::Unmarshal(std::string_view data) {
  size_t p = 0;
  while (p < data.size()) {
    const size_t key_at = p;
    uint64_t raw;
    RIVET_WIRE_TRY(internal::ReadVarint(data, p, raw));
    const internal::FieldKey k = internal::SplitKey(raw);
    if (k.wire_type == 4 || k.number <= 0) return internal::CheckFieldKey("Header", k);
    switch (k.number) {
      case 1:
        if (k.wire_type != 2) return internal::WrongWireType(k.wire_type, "Service");
        RIVET_WIRE_TRY(internal::ReadText(data, p, service_));
        break;
      case 2:
        if (k.wire_type != 2) return internal::WrongWireType(k.wire_type, "Method");
        RIVET_WIRE_TRY(internal::ReadText(data, p, method_));
        break;
      case 3:
        if (k.wire_type != 2) return internal::WrongWireType(k.wire_type, "Error");
        RIVET_WIRE_TRY(internal::ReadText(data, p, error_));
        break;
      case 4:
        if (k.wire_type != 2) return internal::WrongWireType(k.wire_type, "MetaData");
        RETURN_IF_ERROR(ReadEntry(data, p));
        break;
      case 5:
        if (k.wire_type != 0) return internal::WrongWireType(k.wire_type, "Seq");
        RIVET_WIRE_TRY(internal::ReadVarint(data, p, seq_));
        break;
      case 6: {
        if (k.wire_type != 0) return internal::WrongWireType(k.wire_type, "Type");
        uint64_t v;
        RIVET_WIRE_TRY(internal::ReadVarint(data, p, v));
        type_ = static_cast<uint32_t>(v);  // the low 32 bits
        break;
      }
      case 7: {
        if (k.wire_type != 0) return internal::WrongWireType(k.wire_type, "Status");
        uint64_t v;
        RIVET_WIRE_TRY(internal::ReadVarint(data, p, v));
        status_ = static_cast<uint32_t>(v);
        break;
      }
      default: {
        std::string skipped;
        RETURN_IF_ERROR(internal::SkipUnknown(data, key_at, p, skipped));
        AppendUnknown(skipped);
      }
    }
  }
  return Status::Ok();
}

// Zero and empty count as not set, so merging cannot clear a field here.
void Header::Merge(const Header& other) {
  if (!other.service_.empty()) service_ = other.service_;
  if (!other.method_.empty()) method_ = other.method_;
  if (!other.error_.empty()) error_ = other.error_;
  if (other.meta_ && !other.meta_->empty()) {
    // If both headers share one map, this makes a copy first, so the loop does not change the map
    // it walks.
    MetaData& m = MutableMeta();
    for (const auto& [k, v] : *other.meta_) m.insert_or_assign(k, v);
  }
  if (other.seq_ != 0) seq_ = other.seq_;
  if (other.type_ != 0) type_ = other.type_;
  if (other.status_ != 0) status_ = other.status_;
  if (other.unknown_) AppendUnknown(*other.unknown_);
}

// Leaves out empty and zero fields, and does not show the unknown bytes.
std::string Header::String() const {
  std::string out;
  auto sep = [&out] {
    if (!out.empty()) out += ' ';
  };
  auto text = [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    sep();
    out.append(name).append(":");
    internal::AppendQuoted(out, v);
  };
  text("Service", service_);
  text("Method", method_);
  text("Error", error_);
  if (meta_) {
    for (const auto& [k, v] : *meta_) {
      sep();
      out += "MetaData:<key:";
      internal::AppendQuoted(out, k);
      out += " value:";
      internal::AppendQuoted(out, v);
      out += '>';
    }
  }
  auto num = [&](std::string_view name, uint64_t v) {
    if (v == 0) return;
    sep();
    out.append(name).append(":").append(std::to_string(v));
  };
  num("Seq", seq_);
  num("Type", type_);
  num("Status", status_);
  return out;
}

}  // namespace rampart::rivet
