/*
 * Exercises the lock and condition-variable wrappers with real threads: a change made under the
 * lock reaches a waiter, a timed-out wait returns still holding the lock, and a scoped lock can be
 * released and retaken.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rampart::base {
namespace {

using namespace std::chrono_literals;

// A flag set on one thread and awaited on another.
struct Flag {
  Mutex mu;
  CondVar cv;
  bool set GUARDED_BY(mu) = false;

  void Set() {
    MutexLock lock(mu);
    set = true;
    cv.SignalAll();
  }
};

TEST(CondVarTest, WaiterSeesTheChangeMadeBeforeTheSignal) {
  Flag flag;
  std::thread setter([&] { flag.Set(); });
  {
    MutexLock lock(flag.mu);
    while (!flag.set) flag.cv.Wait(flag.mu);
    EXPECT_TRUE(flag.set);
  }
  setter.join();
}

TEST(CondVarTest, WaitUntilAPassedDeadlineReturnsFalseWithTheLockHeld) {
  Flag flag;
  MutexLock lock(flag.mu);
  EXPECT_FALSE(flag.cv.WaitUntil(flag.mu, CondVar::Clock::now() - 1s));
  EXPECT_FALSE(flag.cv.WaitFor(flag.mu, 1ms));
  // Still held: another thread cannot take it.
  bool taken = true;
  // The probe needs its own thread, because try_lock on a std::mutex the calling thread already
  // owns is undefined.
  std::thread other([&] {
    taken = false;
    if (flag.mu.TryLock()) {
      taken = true;
      flag.mu.Unlock();
    }
  });
  other.join();
  EXPECT_FALSE(taken);
}

TEST(MutexLockTest, UnlockInsideTheScopeLetsAnotherThreadIn) {
  Flag flag;
  MutexLock lock(flag.mu);
  lock.Unlock();
  std::thread setter([&] { flag.Set(); });
  setter.join();
  lock.Lock();
  EXPECT_TRUE(flag.set);
}

}  // namespace
}  // namespace rampart::base
