// Counts the process's heap allocations by replacing the global operator new and delete,
// for tests and benchmarks of what an operation allocates. Include it in exactly one
// source file of an executable (the replacements are definitions).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace rampart::testing {

inline std::atomic<size_t> allocations{0};        // operator new calls so far
inline std::atomic<size_t> largest_allocation{0};  // the largest size asked for; reset by tests

}  // namespace rampart::testing

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  rampart::testing::allocations.fetch_add(1, std::memory_order_relaxed);
  size_t prev = rampart::testing::largest_allocation.load(std::memory_order_relaxed);
  while (n > prev && !rampart::testing::largest_allocation.compare_exchange_weak(prev, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
