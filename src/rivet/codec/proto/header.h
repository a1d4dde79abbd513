// Header: the routing and outcome fields of one rivet call, as the Header
// message of header.proto (package "proto", type "proto.Header"), with a
// hand-written wire codec.
//
// Fields: Service 1, Method 2, Error 3 (texts, bytes as they are), MetaData 4
// (map entries key 1 / value 2), Seq 5 (uint64), Type 6, Status 7 (uint32).
// Zero values are left out. Unknown fields met while decoding are kept and
// written again after Status. Decoding errors are the exact texts of
// rivet/codec/proto/errors.h and the per-field ones in header.cc.
//
// No lock: one task uses a header at a time. A clone shares the metadata map
// and the kept unknown bytes with its source.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rivet/proto_message.h"

namespace rampart::rivet {

// Free text pairs of a header. std::less<> allows lookups by string_view.
using MetaData = std::map<std::string, std::string, std::less<>>;
// The metadata map is shared by a header and its clones (see Clone).
using MetaDataPtr = std::shared_ptr<MetaData>;

class Header final : public ProtoMessage {
 public:
  static constexpr std::string_view kTypeName = "proto.Header";
  static constexpr std::string_view kEntryTypeName = "proto.Header.MetaDataEntry";
  static constexpr std::string_view kSchemaFile = "header.proto";

  Header() = default;
  // Copies the values (sharing map and unknown bytes, as Clone does).
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&&) = default;
  Header& operator=(Header&&) = default;

  // A new header with the same values. Shallow: the copy refers to the same
  // metadata map and kept unknown bytes (SetMeta on either side copies the
  // map first when it is shared, so a clone never changes its source).
  std::unique_ptr<Header> Clone() const;
  const std::string& GetError() const { return error_; }
  // The value for `key`; empty when absent or there is no map.
  std::string_view GetMeta(std::string_view key) const;
  // The map itself (not a copy); null when the header has none.
  const MetaDataPtr& GetMetaData() const { return meta_; }
  const std::string& GetMethod() const { return method_; }
  uint64_t GetSeq() const { return seq_; }
  const std::string& GetService() const { return service_; }
  uint32_t GetStatus() const { return status_; }
  uint32_t GetType() const { return type_; }
  // Whether `key` is in the map; false when there is no map.
  bool HasMeta(std::string_view key) const;
  // Empty texts, no metadata map, zero numbers, no unknown bytes.
  void Reset() override;
  void SetError(std::string_view v) { error_.assign(v); }
  // Stores the pair, replacing an earlier value; creates the map if needed.
  void SetMeta(std::string_view key, std::string_view value);
  // Replaces the map by `meta` (no copy); null removes it.
  void SetMetaData(MetaDataPtr meta) { meta_ = std::move(meta); }
  void SetMethod(std::string_view v) { method_.assign(v); }
  void SetSeq(uint64_t v) { seq_ = v; }
  void SetService(std::string_view v) { service_.assign(v); }
  void SetStatus(uint32_t v) { status_ = v; }
  void SetType(uint32_t v) { type_ = v; }

  // ProtoMessage
  size_t Size() const override;
  size_t MarshalToSizedBuffer(std::span<char> buf) const override;
  Status Unmarshal(std::string_view data) override;

  // The unknown fields kept from decoding, exactly as received.
  std::string_view Unknown() const { return unknown_ ? std::string_view(*unknown_) : std::string_view(); }
  // Runtime hooks of a generated message: copy set fields of `other` over
  // these (metadata pairs merged, unknown bytes appended), drop unknown bytes,
  // and a compact one-line text form.
  void Merge(const Header& other);
  void DiscardUnknown() { unknown_.reset(); }
  // Takes every value of `other` as Clone would, keeping this header's own
  // storage (how a pooled header becomes a reply header without allocating).
  void CopyFrom(const Header& other);
  std::string String() const;

 private:
  void AppendUnknown(std::string_view bytes);
  MetaData& MutableMeta();  // creates the map, or copies it when shared
  Status ReadEntry(std::string_view data, size_t& p);

  std::string service_;
  std::string method_;
  std::string error_;
  MetaDataPtr meta_;
  uint64_t seq_ = 0;
  uint32_t type_ = 0;
  uint32_t status_ = 0;
  std::shared_ptr<std::string> unknown_;  // null when there are none
  // A map and its nodes kept by Reset when nobody else refers to them, so
  // that a pooled header decodes metadata without allocating.
  MetaDataPtr spare_map_;
  std::vector<MetaData::node_type> spare_nodes_;
};

}  // namespace rampart::rivet
