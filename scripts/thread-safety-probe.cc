// Compiled by scripts/thread-safety, which expects clang to refuse it: the one access below
// is made without the lock that guards it.
#include "base/mutex.h"

namespace {

class Counter {
 public:
  void Add() { ++count_; }  // the finding: mu_ is not held

 private:
  rampart::base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.Add();
}
