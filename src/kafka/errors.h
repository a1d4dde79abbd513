// Error texts of the Kafka consumer-group runner (fmt forms of the peer-visible texts).
#pragma once

namespace rampart::kafka {

// NewConsumer: the client refused a setting. Arguments: the settings as text, the client's error.
inline constexpr char kInvalidConfigFmt[] = "invalid consumer config. data: {}. err: {}";
// NewConsumer: the client could not be created or reached no broker. Argument: the client's error.
inline constexpr char kCreateFailedFmt[] = "failed to create kafka consumer: {}";

// Causes of kCreateFailedFmt that come from the runner itself rather than from librdkafka.
inline constexpr char kNoTopicText[] = "no topic to consume";
inline constexpr char kNoBrokerText[] = "no broker address given";

// The most workers RunNewConsumer takes.
inline constexpr long long kMaxWorkerCount = 10'000;
// RunNewConsumer with a worker count below 1 or above kMaxWorkerCount.
inline constexpr char kBadWorkerCountText[] = "kafka worker count must be between 1 and 10000";

}  // namespace rampart::kafka
