// EventLoops: the event loops of one server. One io_context per CPU this
// process may use (at least two), each run by a thread of its own
// ("rivet-loop"), so that a loop's handlers never contend with another thread
// for its queue; the server's accepted sockets are spread over them in turn.
// Made with the server's first socket connection; Stop ends and joins them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace rampart::rivet {

class EventLoops {
 public:
  EventLoops();
  // Stop(). A socket bound to one of the loops must be gone before this runs.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop for the next connection. Not after Stop.
  boost::asio::io_context& Next();

  // Lets each loop end once it has no work left, and joins its thread: call it
  // when no socket of the loops is read any more. A loop thread that calls it
  // (the server's last reference dropped inside a handler) is detached
  // instead; it ends when that handler returns. Idempotent; not concurrently.
  void Stop();

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  struct Loop {
    // Shared with the loop's thread, so that a thread detached by Stop still
    // has its io_context until it returns.
    std::shared_ptr<boost::asio::io_context> io;
    std::optional<WorkGuard> guard;  // keeps run() waiting while no socket is armed
    std::thread thread;
  };
  static void Run(boost::asio::io_context& io);

  std::vector<Loop> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace rampart::rivet
