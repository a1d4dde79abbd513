// RequestContext: what the framework hands a method besides its request.
// A fresh context has no deadline, is never cancelled and carries no values;
// the only value the framework places into it is the request header's
// metadata, under the key "rivet_meta_data".
#pragma once

#include <string_view>

#include "rivet/codec/proto/header.h"

namespace rampart::rivet {

// The metadata key under which a context carries the request's metadata.
inline constexpr std::string_view kMetaDataContextKey = "rivet_meta_data";
// A request carrying this metadata key (any value) gets no reply after its
// method has run.
inline constexpr std::string_view kIgnoreReplyMetaKey = "rivet_ignore_reply";

// A small value type; copy freely. Thread rule: like the map it refers to, read-only.
class RequestContext {
 public:
  RequestContext() = default;

  // The request header's metadata map itself; null when the request carried
  // no pairs (or when the context was made without SetMetaData).
  const MetaDataPtr& GetMetaData() const { return meta_data_; }

 private:
  friend RequestContext SetMetaData(const RequestContext& ctx, MetaDataPtr data);
  MetaDataPtr meta_data_;
};

// A context that carries `data` under "rivet_meta_data" in addition to what
// `ctx` carries.
inline RequestContext SetMetaData(const RequestContext& ctx, MetaDataPtr data) {
  RequestContext out = ctx;
  out.meta_data_ = std::move(data);
  return out;
}

}  // namespace rampart::rivet
