/*
 * Reports readiness, watchdog pings and stopping to systemd. A single thread in Loop polls and
 * pings, while BeginStop and the destructor steer it through stopping_ and done_, both under mu_
 * and signalled on cv_.
 */
#include "admin/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

namespace rampart::admin {
namespace {

// Half the interval the manager asks for, or zero when it asks for none.
std::chrono::microseconds WatchdogPeriod() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::microseconds::zero();
  // An interval of 100000 microseconds gives a ping every 50000, leaving room for a late wake-up.
  return std::chrono::microseconds(usec / 2);
}

}  // namespace

ServiceNotifier::ServiceNotifier(Readiness& readiness, std::chrono::milliseconds poll)
    : readiness_(readiness), poll_(poll) {}

ServiceNotifier::~ServiceNotifier() {
  BeginStop();
  {
    base::MutexLock lock(mu_);
    done_ = true;
  }
  cv_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void ServiceNotifier::Start(std::function<void()> on_ready) {
  thread_ = std::thread([this, on_ready = std::move(on_ready)] { Loop(on_ready); });
}

void ServiceNotifier::BeginStop() {
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  sd_notify(0, "STOPPING=1");
  cv_.SignalAll();
}

void ServiceNotifier::Loop(std::function<void()> on_ready) {
  const std::chrono::microseconds watchdog = WatchdogPeriod();
  // Already due, so the first pass pings at once.
  auto next_watchdog = std::chrono::steady_clock::now();
  bool ready_sent = false;
  base::MutexLock lock(mu_);
  while (!done_) {
    const auto now = std::chrono::steady_clock::now();
    if (watchdog.count() > 0 && now >= next_watchdog) {
      sd_notify(0, "WATCHDOG=1");
      next_watchdog = now + watchdog;
    }
    if (!ready_sent && !stopping_) {
      // The checks run unlocked so that BeginStop need not wait for them; stopping_ is therefore
      // tested again afterwards.
      lock.Unlock();
      const bool ready = Readiness::AllReady(readiness_.Evaluate());
      lock.Lock();
      if (ready && !stopping_) {
        // Sent with mu_ held: BeginStop must take mu_ before it sends STOPPING=1, so READY=1
        // cannot follow it.
        sd_notify(0, "READY=1");
        ready_sent = true;
        if (on_ready) {
          lock.Unlock();
          on_ready();
          lock.Lock();
        }
      }
    }
    // Wake for the next readiness poll (until READY) or the next watchdog ping.
    auto wake = std::chrono::steady_clock::time_point::max();
    if (!ready_sent && !stopping_) wake = std::chrono::steady_clock::now() + poll_;
    if (watchdog.count() > 0) wake = std::min(wake, next_watchdog);
    // No deadline is left once polling has ended and no watchdog is set, so only a signal can wake
    // the thread.
    if (wake == std::chrono::steady_clock::time_point::max()) {
      while (!done_ && !stopping_) cv_.Wait(mu_);
      if (stopping_ && watchdog.count() == 0) {
        while (!done_) cv_.Wait(mu_);
      }
    } else {
      // Tests done_ but not stopping_, so BeginStop's signal alone does not end this wait.
      while (!done_ && cv_.WaitUntil(mu_, wake)) {
      }
    }
  }
}

}  // namespace rampart::admin
