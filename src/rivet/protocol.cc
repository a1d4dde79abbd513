/*
 * Keeps one process-wide protocol pointer, stored with release and loaded with acquire order;
 * while it is null, GetProtocol falls back to the TCP instance.
 */
#include "rivet/protocol.h"

#include <atomic>

#include "rivet/protocol/tcp/protocol.h"

namespace rampart::rivet {
namespace {
std::atomic<const Protocol*> g_protocol{nullptr};
}  // namespace

void RegisterProtocol(const Protocol& protocol) { g_protocol.store(&protocol, std::memory_order_release); }

const Protocol& GetProtocol() {
  const Protocol* p = g_protocol.load(std::memory_order_acquire);
  return p != nullptr ? *p : TcpProtocol::Instance();
}

}  // namespace rampart::rivet
