// kafka-mock: runs an in-process Kafka cluster for tests, benchmarks and the local stack.
//
//   kafka-mock [--brokers N] [--partitions P] [--topic NAME[:PARTITIONS]]...
//
// SIGUSR1 takes every broker down (as if the cluster were gone), SIGUSR2 brings
// them back with their data: for fault tests. Each is confirmed with a line
// "brokers down" or "brokers up" on standard error.
//
// Prints the bootstrap address list ("127.0.0.1:port,...") as one line on standard
// output once the brokers listen, then runs until SIGTERM or SIGINT. Exit status 0
// after a signal, 2 for bad flags or a failed start.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kafka/mock_cluster.h"

namespace {

struct Flags {
  int brokers = 1;
  int partitions = 1;
  std::vector<std::pair<std::string, int>> topics;  // partitions 0: use --partitions
};

bool ParseCount(std::string_view text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 1 && out <= 10000;
}

bool ParseFlags(int argc, char** argv, Flags& flags, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      error = "";
      return false;
    }
    if (i + 1 >= argc) {
      error = "missing value for " + std::string(arg);
      return false;
    }
    std::string_view value = argv[++i];
    if (arg == "--brokers") {
      if (!ParseCount(value, flags.brokers)) error = "bad --brokers: " + std::string(value);
    } else if (arg == "--partitions") {
      if (!ParseCount(value, flags.partitions)) error = "bad --partitions: " + std::string(value);
    } else if (arg == "--topic") {
      std::string_view name = value;
      int parts = 0;
      if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
        name = value.substr(0, colon);
        if (!ParseCount(value.substr(colon + 1), parts)) error = "bad --topic: " + std::string(value);
      }
      if (name.empty()) error = "bad --topic: " + std::string(value);
      flags.topics.emplace_back(std::string(name), parts);
    } else {
      error = "unknown flag " + std::string(arg);
    }
    if (!error.empty()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  std::string error;
  if (!ParseFlags(argc, argv, flags, error)) {
    if (!error.empty()) std::fprintf(stderr, "kafka-mock: %s\n", error.c_str());
    std::fprintf(stderr,
                 "usage: kafka-mock [--brokers N] [--partitions P] [--topic NAME[:PARTITIONS]]...\n");
    return 2;
  }

  // Block the stop signals before librdkafka starts its threads, so that only
  // sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cluster = rampart::kafka::MockCluster::Create(flags.brokers);
  if (!cluster.has_value()) {
    std::fprintf(stderr, "kafka-mock: %s\n", cluster.error().message().c_str());
    return 2;
  }
  for (const auto& [name, parts] : flags.topics) {
    rampart::Status s = (*cluster)->CreateTopic(name, parts > 0 ? parts : flags.partitions);
    if (!s.ok()) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", name.c_str(), s.message().c_str());
      return 2;
    }
  }
  std::printf("%s\n", (*cluster)->bootstraps().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    sigwait(&stop, &sig);
    if (sig != SIGUSR1 && sig != SIGUSR2) return 0;
    const bool up = sig == SIGUSR2;
    rampart::Status s = (*cluster)->SetBrokersUp(up);
    std::fprintf(stderr, "%s\n", s.ok() ? (up ? "brokers up" : "brokers down") : s.message().c_str());
  }
}
