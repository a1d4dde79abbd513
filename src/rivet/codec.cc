/*
 * Keeps the process-wide codec as an atomic pointer; while it is null, GetCodec falls back to the
 * static protobuf codec.
 */
#include "rivet/codec.h"

#include <atomic>

#include "rivet/codec/proto/codec.h"

namespace rampart::rivet {
namespace {
std::atomic<const Codec*> g_codec{nullptr};
}  // namespace

void RegisterCodec(const Codec& codec) { g_codec.store(&codec, std::memory_order_release); }

const Codec& GetCodec() {
  const Codec* c = g_codec.load(std::memory_order_acquire);
  return c != nullptr ? *c : ProtoCodec::Instance();
}

}  // namespace rampart::rivet
