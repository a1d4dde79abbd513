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

  // The address of the connection's peer ("1.2.3.4:5"); empty when unknown.
  // Valid while the method runs.
  std::string_view Peer() const { return peer_; }
  // A context for requests of the connection to `peer` (which must outlive it).
  static RequestContext ForPeer(std::string_view peer) {
    RequestContext ctx;
    ctx.peer_ = peer;
    return ctx;
  }

 private:
  friend RequestContext SetMetaData(const RequestContext& ctx, MetaDataPtr data);
  MetaDataPtr meta_data_;
  std::string_view peer_;
};

// A context that carries `data` under "rivet_meta_data" in addition to what
// `ctx` carries.
inline RequestContext SetMetaData(const RequestContext& ctx, MetaDataPtr data) {
  RequestContext out = ctx;
  out.meta_data_ = std::move(data);
  return out;
}

}  // namespace rampart::rivet
