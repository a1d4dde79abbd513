// CpuRelax: one round of a spin-wait loop. On x86 a PAUSE, which frees the core's
// resources for its sibling and keeps the loop from flooding the memory system; elsewhere
// a yield.
#pragma once

#include <thread>

namespace rampart {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace rampart
