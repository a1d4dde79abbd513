// Header: the routing and outcome fields of one rivet call. The interface
// has the nineteen operations below; its one implementation is ProtoHeader
// (rivet/codec/proto/header.h). A header has no lock: one task uses it at a
// time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "rivet/proto_message.h"

namespace rampart::rivet {

// Free text pairs of a header. std::less<> allows lookups by string_view.
using MetaData = std::map<std::string, std::string, std::less<>>;
// The metadata map is shared by a header and its clones (see Clone).
using MetaDataPtr = std::shared_ptr<MetaData>;

class Header : public ProtoMessage {
 public:
  // A new header with the same values. Shallow: the copy refers to the same
  // metadata map and kept unknown bytes (SetMeta on either side copies the
  // map first when it is shared, so a clone never changes its source).
  virtual std::unique_ptr<Header> Clone() const = 0;
  virtual const std::string& GetError() const = 0;
  // The value for `key`; empty when absent or there is no map.
  virtual std::string_view GetMeta(std::string_view key) const = 0;
  // The map itself (not a copy); null when the header has none.
  virtual const MetaDataPtr& GetMetaData() const = 0;
  virtual const std::string& GetMethod() const = 0;
  virtual uint64_t GetSeq() const = 0;
  virtual const std::string& GetService() const = 0;
  virtual uint32_t GetStatus() const = 0;
  virtual uint32_t GetType() const = 0;
  // Whether `key` is in the map; false when there is no map.
  virtual bool MetaIsExist(std::string_view key) const = 0;
  // Empty texts, no metadata map, zero numbers, no unknown bytes.
  void Reset() override = 0;
  virtual void SetError(std::string_view error) = 0;
  // Stores the pair, replacing an earlier value; creates the map if needed.
  virtual void SetMeta(std::string_view key, std::string_view value) = 0;
  // Replaces the map by `meta` (no copy); null removes it.
  virtual void SetMetaData(MetaDataPtr meta) = 0;
  virtual void SetMethod(std::string_view method) = 0;
  virtual void SetSeq(uint64_t seq) = 0;
  virtual void SetService(std::string_view service) = 0;
  virtual void SetStatus(uint32_t status) = 0;
  virtual void SetType(uint32_t type) = 0;
};

}  // namespace rampart::rivet
