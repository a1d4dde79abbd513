#include "kafka/main_queue.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

namespace rampart::kafka {
namespace {

// Bounds how long the destructor waits for the thread.
constexpr int kMainPollTimeoutMs = 200;

}  // namespace

MainQueueThread::MainQueueThread(rd_kafka_s* rk)
    : thread_([this, rk] {
        pthread_setname_np(pthread_self(), "kafka-events");
        while (!stop_.load(std::memory_order_acquire)) rd_kafka_poll(rk, kMainPollTimeoutMs);
      }) {}

MainQueueThread::~MainQueueThread() {
  stop_.store(true, std::memory_order_release);
  thread_.join();
}

}  // namespace rampart::kafka
