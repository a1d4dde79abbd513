// The Kafka consumer-group runner over librdkafka.
//
// NewConsumer joins nothing yet: it creates a group consumer subscribed to the topics
// and checks that a broker answers. RunNewConsumer also starts the dispatch thread
// (owned by the returned Consumer, which joins it when destroyed):
// it polls the consumer and hands each message to `h` on a SlotPool of worker_count
// threads, logs client errors and rebalances, and tracks per partition which messages are
// done (offset_tracker.h): the background and closing commits carry, per partition, the
// offset past the last marked message before the first one still in hand. When the
// backpressure option says so, fetching pauses (every assigned partition) until it clears.
// Before partitions are revoked, their messages in hand get a bounded time to be done, and
// what is done is stored for the commit that goes with the revoke. Dispatching ends when
// the stop context is cancelled; the caller then closes the consumer.
//
// Log lines (console logger of kafka/logger.h, "[group]" is the group id):
//   debug "[group] run consumer"              info "[group] kafka consumer stop"
//   error "[group] kafka consumer error: <client error>" (not when it repeats a client line)
//   info  "[group] kafka consumer rebalance: <notification>"
//   info  "[group] kafka consumer paused: the handlers' output is backed up"
//   info  "[group] kafka consumer resumed"
//   error "[topic] handler error: <error>, data: [<value bytes in decimal>] (<value>)"
// and librdkafka's own lines, offset resets and the lag gauge: see kafka/client_monitor.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/status.h"
#include "base/stop_context.h"
#include "kafka/client_monitor.h"
#include "kafka/message.h"
#include "kafka/properties.h"

namespace rampart::kafka {

// The group to join.
struct Options {
  std::vector<std::string> brokers;  // host:port each
  std::string group_id;
  std::vector<std::string> topic;    // topics to consume
  Security security;                 // TLS and SASL; plaintext by default
  // Further librdkafka properties, set after the runner's own; CheckClientOptions
  // refuses the ones the delivery guarantee rests on.
  std::map<std::string, std::string> client_options;
};

// Knobs that are not part of the configuration file; the defaults are the service's.
struct ConsumerOptions {
  // librdkafka properties set after the runner's own (tests: a short session.timeout.ms).
  std::vector<std::pair<std::string, std::string>> properties;
  // How long NewConsumer waits for the first broker to answer.
  std::chrono::milliseconds connect_timeout{10000};
  // How long Close() waits for running handlers, so that their marks are committed.
  std::chrono::milliseconds close_drain_timeout{10000};
  // Asked by the dispatcher before it hands out messages: true pauses fetching until it
  // answers false again. Empty: never.
  std::function<bool()> backpressure;
  // Called at a revoke so that deferred messages of the revoked partitions finish soon (the
  // log-service producer sends its open batches). Empty: nothing.
  std::function<void()> flush;
  // How long a revoke waits for the messages in hand of the revoked partitions.
  std::chrono::milliseconds revoke_drain_timeout{10000};
};

// Messages in hand (handed out and not yet done), and the fetching state.
struct ConsumerBacklog {
  std::size_t unfinished = 0;
  std::chrono::milliseconds oldest_unfinished_age{0};
  bool paused = false;
};

namespace internal {
struct ConsumerCore;
struct CancelFlag;
}

class Consumer;
Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext& ctx, const Options& config,
                                                 ConsumerHandler h, int64_t worker_count,
                                                 const ConsumerOptions& options);

// The consumer-group client. Owned by the caller, who closes it when it stops.
// Thread-safe.
class Consumer {
 public:
  explicit Consumer(std::shared_ptr<internal::ConsumerCore> core);
  // Closes the consumer if Close() was not called, then ends the dispatch thread (as a
  // cancel of the stop context would) and joins it. The join waits for the handlers still
  // running to return: Close gave them close_drain_timeout, and what they left queued was
  // dropped, so only a handler that never returns holds it longer.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Stops polling and waits (bounded by close_drain_timeout) for running handlers; what
  // they defer may still finish afterwards and is committed by Close(). Idempotent.
  void StopFetching();

  // StopFetching(), then stores what is done, commits, leaves the group. Handlers that end
  // later mark nothing. Only the first call does work; later calls return OK. Error: the
  // client's error text.
  Status Close();

  // Waits until the dispatch thread has ended (after the stop context was cancelled
  // and the last running handler returned). True at once without a dispatch thread.
  bool WaitDispatchEnded(std::chrono::milliseconds timeout) const;

  ConsumerBacklog Backlog() const;

  // The assignment the group gave this member and its lag, for readiness checks.
  ConsumerState State() const;

 private:
  friend Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext&, const Options&,
                                                          ConsumerHandler, int64_t,
                                                          const ConsumerOptions&);
  std::shared_ptr<internal::ConsumerCore> core_;
  // Set by RunNewConsumer; without them (NewConsumer) there is no dispatch thread.
  std::shared_ptr<internal::CancelFlag> cancel_;
  std::thread dispatch_;  // "kafka-dispatch", joined by the destructor
};

// The librdkafka properties NewConsumer hands to the client, in order: the group, the
// security ones, the runner's own, client_options, then options.properties.
Properties ConsumerProperties(const Options& config, const ConsumerOptions& options = {});

// Checks the properties NewConsumer would hand to librdkafka, without creating a
// client or connecting. Errors: CheckClientOptions's, or (kInvalidArgument)
// "invalid consumer config. data: %v. err: %v" with the properties (secrets as
// "***") and librdkafka's reason (an unknown property, a bad value).
Status CheckConsumerConfig(const Options& config, const ConsumerOptions& options = {});

// Creates the group consumer. Errors: those of CheckConsumerConfig,
// "failed to create kafka consumer: %s"; when no broker answered, the client's
// latest broker error follows, e.g. "Local: Broker transport failure (last
// broker error: ...: SSL handshake failed: ...)".
Result<std::unique_ptr<Consumer>> NewConsumer(const Options& config,
                                              const ConsumerOptions& options = {});

// Creates the consumer and starts dispatching to `h` with `worker_count` handler
// threads; returns at once. Errors: those of NewConsumer (nothing is started), and
// InvalidArgument for worker_count < 1 or > 10000. `ctx` is only watched through a callback, so
// it need not outlive the returned consumer.
Result<std::unique_ptr<Consumer>> RunNewConsumer(StopContext& ctx, const Options& config,
                                                 ConsumerHandler h, int64_t worker_count,
                                                 const ConsumerOptions& options = {});

}  // namespace rampart::kafka
