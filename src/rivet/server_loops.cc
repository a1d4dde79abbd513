/*
 * Runs a fixed set of single-threaded event loops, hands them out round robin, and winds them down
 * in Stop.
 */
#include "rivet/server_loops.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <exception>

#include "rivet/settings.h"

namespace rampart::rivet {

namespace asio = boost::asio;

EventLoops::EventLoops() {
  cpu_set_t set;
  // Falls back to 2 if the affinity query fails.
  int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 2;
  loops_.resize(static_cast<size_t>(std::max(cpus, 2)));
  for (Loop& loop : loops_) {
    loop.io = std::make_shared<asio::io_context>(1);
    // Taken before the thread starts, as run() would return at once without work.
    loop.guard.emplace(loop.io->get_executor());
    loop.thread = std::thread([io = loop.io] {
      pthread_setname_np(pthread_self(), "rivet-loop");
      Run(*io);
    });
  }
}

EventLoops::~EventLoops() { Stop(); }

asio::io_context& EventLoops::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()].io;
}

void EventLoops::Stop() {
  // Every guard goes before the first join, so the loops wind down side by side.
  for (Loop& loop : loops_) loop.guard.reset();
  for (Loop& loop : loops_) {
    if (!loop.thread.joinable()) continue;
    if (loop.thread.get_id() == std::this_thread::get_id()) {
      loop.thread.detach();
    } else {
      loop.thread.join();
    }
  }
}

void EventLoops::Run(asio::io_context& io) {
  while (true) {
    // An exception from a handler leaves run(); calling it again carries on with the remaining
    // handlers.
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      GetLogger()->Errorf("rivet.server: event loop: {}", e.what());
    } catch (...) {
      GetLogger()->Errorf("rivet.server: event loop: unknown exception");
    }
  }
}

}  // namespace rampart::rivet
