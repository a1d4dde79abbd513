// Compiled by scripts/thread-safety, which expects clang to refuse it twice: a guarded
// member used without its lock, and two locks taken against their declared order.
#include "base/mutex.h"

namespace {

class Counter {
 public:
  void Add() { ++count_; }  // finding: mu_ is not held
  void Swap() {
    rampart::base::MutexLock inner(inner_);
    rampart::base::MutexLock outer(mu_);  // finding: mu_ must come first
  }

 private:
  rampart::base::Mutex mu_ ACQUIRED_BEFORE(inner_);
  rampart::base::Mutex inner_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Add();
  c.Swap();
}
