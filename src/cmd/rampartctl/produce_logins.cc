// rampartctl produce-logins: a realistic stream of player-login events for the
// local stack and load tests, produced to Kafka with librdkafka.
#include <librdkafka/rdkafka.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "login/kafka_options.h"
#include "cmd/rampartctl/commands.h"
#include "config/config.h"
#include "kafka/properties.h"

namespace rampart::ctl {
namespace {

// Builds random login events as JSON and feeds them to a librdkafka producer at a steady rate
// until a count is reached or a signal arrives. RunProduceLogins settles brokers and topic from
// flags and configuration, creates the producer, then loops: it works out how many events are due,
// queues them with LoginEvent, polls and sleeps. The signal handlers only set this flag, and the
// outer loop reads it before each batch. Producing only queues a message locally, so the final
// flush has to precede the destroy.
volatile std::sig_atomic_t g_stop = 0;

// Formats in the process's time zone, to the second; the result takes 19 characters, well inside
// the buffer.
std::string LocalNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// One event: most are logins through a hall (bit 5 of event set).
std::string LoginEvent(std::mt19937_64& rng, int halls, int devices) {
  // The hall index starts at 0 because the address arithmetic below divides it; device numbers
  // start at 1.
  std::uniform_int_distribution<int> hall(0, halls - 1), device(1, devices), percent(0, 99);
  std::uniform_int_distribution<uint32_t> user(1, 50'000'000);
  const int h = hall(rng);
  const int p = percent(rng);
  // Draws 0-89 give 32 (bit 5 alone), 90-94 give 33 (bits 5 and 0) and 95-99 give 64, which lacks
  // bit 5. So about 95 in 100 events have the hall bit and the rest do not.
  const int event = p < 90 ? 32 : (p < 95 ? 33 : 64);
  char buf[512];
  int n = snprintf(buf, sizeof buf,
                   "{\"userid\":%u,\"appid\":1001,\"channelid\":%d,\"version\":3010002,"
                   "\"devicecode\":\"dev-%06d\",\"actiontime\":\"%s\",\"event\":%d,"
                   "\"hallip\":\"10.20.%d.%d\",\"hallid\":%d,\"hallport\":%d,\"ismingamelogin\":%s}",
                   user(rng), 1 + h % 9, device(rng), LocalNow().c_str(), event, h / 250, h % 250 + 1, 100 + h,
                   7000 + h % 100, p % 2 ? "true" : "false");
  // snprintf returns the length the full text needs, so this is valid only while an event fits in
  // buf; enlarge buf when adding long fields.
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

int RunProduceLogins(const Args& args, std::ostream& out, std::ostream& err) {
  static constexpr char kUsage[] =
      "usage: rampartctl produce-logins [--config PATH] [--brokers LIST] [--topic NAME] [--rate PER_SECOND]\n"
      "                                 [--halls N] [--devices N] [--count N]\n";
  std::optional<ParsedArgs> parsed =
      ParseArgs(args, {"config", "brokers", "topic", "rate", "halls", "devices", "count"}, err);
  if (!parsed) return kExitUsage;
  std::optional<std::string> brokers = parsed->Get("brokers");
  std::optional<std::string> topic = parsed->Get("topic");
  // With --config: the kafka record's brokers, first topic, TLS, SASL and client_options.
  kafka::Properties reach;
  // Only an explicit --config is loaded; without it, --brokers and --topic are both required.
  if (std::optional<std::string> path = parsed->Get("config")) {
    config::Config cfg;
    Status loaded = config::LoadConfigByFile(*path, cfg);
    // A load failure is carried into the same Result, so one check reports both an unreadable file
    // and an unusable kafka record.
    Result<kafka::Options> group = loaded.ok() ? login::KafkaOptionsFromConfig(cfg.kafka) : Result<kafka::Options>(loaded);
    if (!group.has_value()) {
      err << group.error().message() << "\n";
      return kExitBadConfig;
    }
    // Flags win over the configuration, which only fills what was not given.
    if (!brokers && !group->brokers.empty()) {
      std::string joined;
      for (const std::string& b : group->brokers) joined += (joined.empty() ? "" : ",") + b;
      brokers = joined;
    }
    if (!topic && !group->topic.empty()) topic = group->topic.front();
    reach = kafka::SecurityProperties(group->security);
    reach.insert(reach.end(), group->client_options.begin(), group->client_options.end());
  }
  if (!brokers || !topic || !parsed->positional.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  long rate = 0, halls = 0, devices = 0, count = 0;
  try {
    rate = std::stol(parsed->Get("rate").value_or("1000"));
    halls = std::stol(parsed->Get("halls").value_or("20"));
    devices = std::stol(parsed->Get("devices").value_or("100000"));
    count = std::stol(parsed->Get("count").value_or("0"));
  } catch (const std::exception&) {
    err << kUsage;
    return kExitUsage;
  }
  if (rate < 1 || halls < 1 || halls > 62500 || devices < 1 || count < 0) {
    err << kUsage;
    return kExitUsage;
  }

  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  kafka::Properties properties = {{"bootstrap.servers", *brokers}, {"linger.ms", "20"}};
  // Configured settings come after the two defaults, and a later set of the same key replaces the
  // earlier one, so client_options can override linger.ms.
  properties.insert(properties.end(), reach.begin(), reach.end());
  for (const auto& [key, value] : properties) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      // The library's error text can quote the rejected value, and SASL settings are among these
      // properties, hence the masking.
      err << kafka::MaskSecrets(errstr, properties) << "\n";
      // No producer has taken ownership of conf yet, so it is released here.
      rd_kafka_conf_destroy(conf);
      return kExitUsage;
    }
  }
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (rk == nullptr) {
    err << "cannot create producer: " << errstr << "\n";
    return kExitNoReply;
  }
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });

  std::mt19937_64 rng(std::random_device{}());
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long sent = 0;
  while (!g_stop && (count == 0 || sent < count)) {
    // Keep to the rate: produce what is due, then sleep a little.
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Counted from the start rather than per pass, so sleep inaccuracy does not add up: at rate
    // 1000, 0.25 s in, 251 are due. The extra 1 sends the first event at once.
    const long due = static_cast<long>(elapsed * static_cast<double>(rate)) + 1;
    while (sent < due && (count == 0 || sent < count)) {
      std::string value = LoginEvent(rng, static_cast<int>(halls), static_cast<int>(devices));
      // value dies at the end of this iteration while the message is still queued, so the library
      // must take its own copy.
      rd_kafka_resp_err_t e = rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(topic->c_str()),
                                                RD_KAFKA_V_VALUE(value.data(), value.size()),
                                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END);
      // A full local queue is not a failure: wait up to 10 ms for room and try again with a new
      // event, leaving sent unchanged.
      if (e == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        rd_kafka_poll(rk, 10);
        continue;
      }
      if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
        err << "produce failed: " << rd_kafka_err2str(e) << "\n";
        rd_kafka_destroy(rk);
        return kExitNoReply;
      }
      ++sent;
    }
    rd_kafka_poll(rk, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits at most 30 seconds for queued messages. What remains must be counted before the destroy:
  // 5000 sent with 20 left prints 4980 and returns kExitNoReply.
  rd_kafka_flush(rk, 30'000);
  const int unsent = rd_kafka_outq_len(rk);
  rd_kafka_destroy(rk);
  out << "produced " << sent - unsent << " login events to " << *topic << "\n";
  return unsent == 0 ? kExitOk : kExitNoReply;
}

}  // namespace rampart::ctl
