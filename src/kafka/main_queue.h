// A thread that serves a client's main event queue: librdkafka's error and statistics
// callbacks run there, so they keep coming while the dispatcher waits for a free handler
// (a consumer that is behind is when its lag matters most). Messages and rebalances stay
// on the consumer queue, which the dispatcher polls.
#pragma once

#include <atomic>
#include <thread>

struct rd_kafka_s;

namespace rampart::kafka {

class MainQueueThread {
 public:
  // Starts serving `rk`'s main queue. REQUIRES: `rk` outlives this object, and its main
  // queue is not forwarded to the consumer queue (no rd_kafka_poll_set_consumer).
  explicit MainQueueThread(rd_kafka_s* rk);
  // Stops and joins the thread (within one poll wait).
  ~MainQueueThread();
  MainQueueThread(const MainQueueThread&) = delete;
  MainQueueThread& operator=(const MainQueueThread&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace rampart::kafka
