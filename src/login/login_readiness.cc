#include "login/login_readiness.h"

#include <fmt/format.h>

namespace rampart::login {

admin::CheckResult KafkaReadiness(const kafka::ConsumerState& state, const std::string& brokers,
                                  std::chrono::steady_clock::time_point now) {
  if (state.no_broker_since != std::chrono::steady_clock::time_point{} &&
      now - state.no_broker_since >= kNoBrokerGrace) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - state.no_broker_since).count();
    return admin::CheckResult::NotReady(fmt::format(
        "no Kafka broker reachable for {} s (kafka.brokers: {}): check that the brokers run and this host reaches "
        "them; logins wait in Kafka",
        seconds, brokers));
  }
  if (!state.assignment_known) {
    return admin::CheckResult::NotReady("no assignment from the group yet: the consumer has not joined group "
                                        "kafka.groupid (it takes seconds after a start; longer means the group "
                                        "coordinator is unreachable)");
  }
  return admin::CheckResult::Ready(std::to_string(state.partitions) + " partitions");
}

}  // namespace rampart::login
