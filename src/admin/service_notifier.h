// Tells the service manager (systemd, Type=notify) about the process state
// through sd_notify: READY=1 the first time every readiness check passes,
// WATCHDOG=1 at half the watchdog interval when the unit sets WatchdogSec,
// STOPPING=1 when the stop begins. Without NOTIFY_SOCKET every call is a no-op.
//
// Thread-safety: Start, BeginStop and the destructor from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "admin/readiness.h"
#include "base/mutex.h"

namespace rampart::admin {

class ServiceNotifier {
 public:
  // `readiness` must outlive the notifier. `poll` is how often readiness is
  // evaluated until it first holds.
  explicit ServiceNotifier(Readiness& readiness,
                           std::chrono::milliseconds poll = std::chrono::milliseconds(200));
  ~ServiceNotifier();  // BeginStop, then joins the thread.
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Starts the thread that waits for readiness and feeds the watchdog;
  // `on_ready` runs on it once, just after READY=1 went out.
  void Start(std::function<void()> on_ready = {});

  // Sends STOPPING=1 and ends the thread's readiness polling (the watchdog
  // keeps being fed until the destructor, so a long stop is not killed).
  void BeginStop();

 private:
  void Loop(std::function<void()> on_ready);

  Readiness& readiness_;
  const std::chrono::milliseconds poll_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace rampart::admin
