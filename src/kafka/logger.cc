/*
 * Keeps the runner's logger in one atomic shared pointer, so replacing it does not free a logger
 * that a caller of Log() still holds.
 */
#include "kafka/logger.h"

#include <atomic>
#include <utility>

namespace rampart::kafka {
namespace {

// Built on first use, so logging works during static initialisation too.
std::atomic<std::shared_ptr<logging::Logger>>& Slot() {
  static std::atomic<std::shared_ptr<logging::Logger>> slot{
      std::shared_ptr<logging::Logger>(DefaultLogger(0))};
  return slot;
}

}  // namespace

std::unique_ptr<logging::Logger> DefaultLogger(int8_t level) {
  return logging::NewDefaultLogger(level);
}

std::shared_ptr<logging::Logger> Log() { return Slot().load(std::memory_order_acquire); }

void SetLogger(std::shared_ptr<logging::Logger> logger) {
  Slot().store(std::move(logger), std::memory_order_release);
}

}  // namespace rampart::kafka
