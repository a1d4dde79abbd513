// The Kafka consumer-group runner over librdkafka.
//
// NewConsumer joins nothing yet: it creates a group consumer subscribed to the topics
// and checks that a broker answers. RunNewConsumer also starts the dispatch thread:
// it polls the consumer and hands each message to `h` on a SlotPool of worker_count
// threads, logs client errors and rebalances, and marks a message (stores its offset
// for the background and closing commits) when its handler asks for it. Dispatching
// ends when the stop context is cancelled; the caller then closes the consumer.
//
// Log lines (console logger of kafka/logger.h, "[group]" is the group id):
//   debug "[group] run consumer"              info "[group] kafka consumer stop"
//   error "[group] kafka consumer error: <client error>"
//   info  "[group] kafka consumer rebalance: <notification>"
//   error "[topic] handler error: <error>, data: [<value bytes in decimal>] (<value>)"
// and librdkafka's own lines, offset resets and the lag gauge: see kafka/client_monitor.h.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "base/stop_context.h"
#include "config/config.h"
#include "kafka/client_monitor.h"
#include "kafka/message.h"

namespace rampart::kafka {

using Config = config::KafkaConfig;

// Knobs that are not part of the configuration file; the defaults are the service's.
struct ConsumerOptions {
  // librdkafka properties set after the runner's own (tests: a short session.timeout.ms).
  std::vector<std::pair<std::string, std::string>> properties;
  // How long NewConsumer waits for the first broker to answer.
  std::chrono::milliseconds connect_timeout{10000};
  // How long Close() waits for running handlers, so that their marks are committed.
  std::chrono::milliseconds close_drain_timeout{10000};
};

namespace internal {
struct ConsumerCore;
}

class Consumer;
Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext& ctx, const Config& config,
                                                 ConsumerHandler h, int64_t worker_count,
                                                 const ConsumerOptions& options);

// The consumer-group client. Owned by the caller, who closes it when it stops.
// Thread-safe.
class Consumer {
 public:
  explicit Consumer(std::shared_ptr<internal::ConsumerCore> core);
  ~Consumer();  // Closes the consumer if Close() was not called.
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Stops polling, waits (bounded) for running handlers, commits the marked offsets,
  // leaves the group. Handlers that end later mark nothing. Only the first call does
  // work; later calls return OK. Error: the client's error text.
  Status Close();

  // Waits until the dispatch thread has ended (after the stop context was cancelled
  // and the last running handler returned). True at once without a dispatch thread.
  bool WaitDispatchEnded(std::chrono::milliseconds timeout) const;

  // The assignment the group gave this member and its lag, for readiness checks.
  ConsumerState State() const;

 private:
  friend Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext&, const Config&,
                                                          ConsumerHandler, int64_t,
                                                          const ConsumerOptions&);
  std::shared_ptr<internal::ConsumerCore> core_;
};

// Creates the group consumer. Errors: "invalid consumer config. data: %v. err: %v",
// "failed to create kafka consumer: %s".
Result<std::unique_ptr<Consumer>> NewConsumer(const Config& config,
                                              const ConsumerOptions& options = {});

// Creates the consumer and starts dispatching to `h` with `worker_count` handler
// threads; returns at once. Errors: those of NewConsumer (nothing is started), and
// InvalidArgument for worker_count < 1 or > 10000. `ctx` is only watched through a callback, so
// it need not outlive the returned consumer.
Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext& ctx, const Config& config,
                                                 ConsumerHandler h, int64_t worker_count,
                                                 const ConsumerOptions& options = {});

}  // namespace rampart::kafka
