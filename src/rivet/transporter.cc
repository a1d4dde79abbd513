/*
 * Decides which connection and listener types the process uses: registered creators share one
 * mutex-guarded record, and an empty creator falls back to Socket or ServerSocket.
 */
#include "rivet/transporter.h"

#include <mutex>

#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {
namespace {

struct Creators {
  std::mutex mu;
  TransporterCreator t;
  ServerTransporterCreator st;
};

Creators& TheCreators() {
  static Creators c;
  return c;
}

}  // namespace

void RegisterTransporter(TransporterCreator t, ServerTransporterCreator st) {
  Creators& c = TheCreators();
  std::lock_guard lock(c.mu);
  c.t = std::move(t);
  c.st = std::move(st);
}

std::unique_ptr<Transporter> NewTransporter() {
  Creators& c = TheCreators();
  std::lock_guard lock(c.mu);
  // The creator runs under the non-recursive lock, so it must not call back into these functions.
  if (c.t) return c.t();
  return std::make_unique<Socket>();
}

std::unique_ptr<ServerTransporter> NewServerTransporter() {
  Creators& c = TheCreators();
  std::lock_guard lock(c.mu);
  if (c.st) return c.st();
  return std::make_unique<ServerSocket>();
}

}  // namespace rampart::rivet
