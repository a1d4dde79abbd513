/*
 * Holds one mutex-guarded pair of creator functions for the process; the two New functions call
 * them, or build the socket classes while a creator is empty.
 */
#include "rivet/transporter.h"


#include "base/mutex.h"
#include "rivet/transport/socket/socket.h"

namespace rampart::rivet {
namespace {

struct Creators {
  base::Mutex mu;
  TransporterCreator t GUARDED_BY(mu);
  ServerTransporterCreator st GUARDED_BY(mu);
};

Creators& TheCreators() {
  static Creators c;
  return c;
}

}  // namespace

void RegisterTransporter(TransporterCreator t, ServerTransporterCreator st) {
  Creators& c = TheCreators();
  base::MutexLock lock(c.mu);
  // Passing an empty function brings back the socket default for that side.
  c.t = std::move(t);
  c.st = std::move(st);
}

std::unique_ptr<Transporter> NewTransporter() {
  Creators& c = TheCreators();
  base::MutexLock lock(c.mu);
  // Runs under mu, so a creator must not call these functions itself.
  if (c.t) return c.t();
  return std::make_unique<Socket>();
}

std::unique_ptr<ServerTransporter> NewServerTransporter() {
  Creators& c = TheCreators();
  base::MutexLock lock(c.mu);
  if (c.st) return c.st();
  return std::make_unique<ServerSocket>();
}

}  // namespace rampart::rivet
