// rampartctl dead-letters list|replay: the login messages the log service refused, read from
// the dead-letter topic of a config.yaml. A replay sends each one not replayed yet back to
// the topic it came from, so that the running daemons record it again through their own
// path; the replay's position is kept as the group "<groupid>.dead-letters" commits it.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "login/dead_letters.h"
#include "login/kafka_options.h"
#include "cmd/rampartctl/commands.h"
#include "config/config.h"
#include "kafka/topic_io.h"

namespace rampart::ctl {
namespace {

constexpr char kDeadLettersUsage[] =
    "usage: rampartctl dead-letters list [--config PATH] [--timeout SECONDS]\n"
    "       rampartctl dead-letters replay [--config PATH] [--timeout SECONDS]\n";

// A prefix test. Replay uses it to leave these headers off the copies it sends back.
bool OurHeader(const std::string& key) { return key.rfind("rampart.", 0) == 0; }

// All letters of the topic, held in memory by partition. The reader is kept with them because
// Replay commits its position through it, under the group ReadLetters chose.
struct Letters {
  std::unique_ptr<kafka::TopicReader> reader;
  std::string topic;
  struct Partition {
    int32_t id;
    int64_t replayed;  // the replay's position; -1 before the first
    std::vector<kafka::StoredMessage> messages;
  };
  std::vector<Partition> partitions;
};

// Reads every dead letter; prints the problem and gives its exit status on failure.
// The clients' options from the config's kafka record, with the command's time-out.
std::optional<kafka::ClientOptions> ClientOptions(const config::Config& cfg, std::chrono::milliseconds timeout,
                                                  std::ostream& err) {
  Result<kafka::Options> group = login::KafkaOptionsFromConfig(cfg.kafka);
  if (!group.has_value()) {
    err << "error: " << group.error().message() << "\n";
    return std::nullopt;  // a configuration that cannot be used
  }
  kafka::ClientOptions options = login::DeadLetterClientOptions(*group);
  // Set last, so the command's time-out replaces whatever the options held before.
  options.timeout = timeout;
  return options;
}

// Fills `out` for both subcommands. Options or a reader that cannot be made count as a bad
// configuration; once the reader exists, failures count as no reply. On failure `out` may hold
// some of the partitions, so callers return without using it.
int ReadLetters(const config::Config& cfg, std::chrono::milliseconds timeout, Letters& out, std::ostream& err) {
  out.topic = cfg.kafka.dead_letter_topic;
  std::optional<kafka::ClientOptions> client = ClientOptions(cfg, timeout, err);
  if (!client) return kExitBadConfig;
  kafka::ClientOptions options = *client;
  // A group of its own: committing the replay's position leaves that of the config's group_id
  // alone. With group_id "g" it is "g.dead-letters".
  options.group_id = cfg.kafka.group_id + ".dead-letters";
  Result<std::unique_ptr<kafka::TopicReader>> reader = kafka::TopicReader::Create(options);
  if (!reader.has_value()) {
    err << "error: " << reader.error().message() << "\n";
    return kExitBadConfig;
  }
  out.reader = std::move(reader).value();
  Result<std::vector<int32_t>> partitions = out.reader->Partitions(out.topic);
  if (!partitions.has_value()) {
    err << "error: " << partitions.error().message() << "\n";
    return kExitNoReply;
  }
  for (int32_t p : *partitions) {
    Result<int64_t> replayed = out.reader->Committed(out.topic, p);
    // Reads from offset 0, not from the committed position, because List shows replayed letters
    // too. A failure of Committed is passed on as the error of `messages`, so the one check below
    // covers both calls and *replayed is valid after it.
    Result<std::vector<kafka::StoredMessage>> messages =
        replayed.has_value() ? out.reader->ReadToEnd(out.topic, p, 0) : replayed.error();
    if (!messages.has_value()) {
      err << "error: " << messages.error().message() << "\n";
      return kExitNoReply;
    }
    out.partitions.push_back({p, *replayed, std::move(messages).value()});
  }
  return kExitOk;
}

// Commits nothing, so listing does not change what a later replay sends.
int List(const config::Config& cfg, std::chrono::milliseconds timeout, std::ostream& out, std::ostream& err) {
  Letters letters;
  if (int rc = ReadLetters(cfg, timeout, letters, err); rc != kExitOk) return rc;
  size_t total = 0, waiting = 0;
  for (const auto& p : letters.partitions) {
    for (const kafka::StoredMessage& m : p.messages) {
      // The position is the next offset to replay: at 5, offsets 0 to 4 are done and 5 is waiting.
      // At -1 no offset is below it, so all are waiting.
      const bool replayed = m.offset < p.replayed;
      ++total;
      if (!replayed) ++waiting;
      out << p.id << "@" << m.offset << " time=" << m.HeaderValue(login::kDeadLetterTimeHeader)
          << " cause=" << m.HeaderValue(login::kDeadLetterCauseHeader)
          << " error_code=" << m.HeaderValue(login::kDeadLetterErrorCodeHeader)
          << " error_message=" << Quoted(m.HeaderValue(login::kDeadLetterErrorMessageHeader))
          << " origin=" << m.HeaderValue(login::kDeadLetterOriginHeader) << (replayed ? " replayed" : "")
          << " value=" << Quoted(m.value) << "\n";
    }
  }
  out << total << " dead letters in " << letters.topic << ", " << waiting << " not replayed\n";
  return kExitOk;
}

// Works one partition at a time, writing its letters and then committing. If a partition fails,
// those before it stay committed, and the next run takes up from there.
int Replay(const config::Config& cfg, std::chrono::milliseconds timeout, std::ostream& out, std::ostream& err) {
  Letters letters;
  if (int rc = ReadLetters(cfg, timeout, letters, err); rc != kExitOk) return rc;
  // Built anew for the writer, without the group id that ReadLetters set for reading.
  std::optional<kafka::ClientOptions> client = ClientOptions(cfg, timeout, err);
  if (!client) return kExitBadConfig;
  Result<std::unique_ptr<kafka::TopicWriter>> writer = kafka::TopicWriter::Create(*client);
  if (!writer.has_value()) {
    err << "error: " << writer.error().message() << "\n";
    return kExitBadConfig;
  }
  size_t replayed = 0;
  for (const auto& p : letters.partitions) {
    std::vector<kafka::OutMessage> again;
    // Stays at the committed position if the partition holds nothing new.
    int64_t next = p.replayed;
    for (const kafka::StoredMessage& m : p.messages) {
      if (m.offset < p.replayed) continue;
      std::string topic;
      int32_t partition;
      int64_t offset;
      // A letter whose origin cannot be read is skipped for good: `next` still moves past it
      // below, so it neither blocks the letters after it nor is warned about on each replay.
      if (!login::ParseOrigin(m.HeaderValue(login::kDeadLetterOriginHeader), topic, partition, offset)) {
        err << "warning: dead letter " << p.id << "@" << m.offset << " names no origin; skipped\n";
      } else {
        // Only the topic of the origin is used; the old partition and offset are not. Key and
        // value go back unchanged.
        kafka::OutMessage o{topic, m.key, m.value, {}};
        for (const kafka::Header& h : m.headers) {
          // Drops the dead-letter details while keeping the headers the message came with.
          if (!OurHeader(h.key)) o.headers.push_back(h);
        }
        again.push_back(std::move(o));
      }
      // One past the last letter seen, as committed positions are. From position 3 with letters at
      // 3, 4 and 7 it ends at 8; gaps in the offsets do no harm.
      next = m.offset + 1;
    }
    // Nothing new, so neither write nor commit. An empty partition without a position keeps -1 and
    // ends here too.
    if (next <= p.replayed || next < 0) continue;
    // The write has to succeed before the commit. In the other order, a failed write would leave
    // letters marked as replayed that were never sent.
    if (Status s = (*writer)->WriteAll(again); !s.ok()) {
      err << "error: replay of " << letters.topic << "/" << p.id << ": " << s.message() << "\n";
      return kExitNoReply;
    }
    if (Status s = letters.reader->Commit(letters.topic, p.id, next); !s.ok()) {
      // Written but not remembered: the next replay sends them again (the log service
      // then holds those logins twice).
      err << "error: " << s.message() << "\n";
      return kExitNoReply;
    }
    // Counts letters sent, so the total leaves out those skipped for want of an origin.
    replayed += again.size();
  }
  out << "replayed " << replayed << " dead letters from " << letters.topic << "\n";
  return kExitOk;
}

}  // namespace

int RunDeadLetters(const Args& args, std::ostream& out, std::ostream& err) {
  // The subcommand has to come first; options before it are answered with the usage text.
  if (args.empty() || (args[0] != "list" && args[0] != "replay")) {
    err << kDeadLettersUsage;
    return kExitUsage;
  }
  std::optional<ParsedArgs> parsed = ParseArgs(Args(args.begin() + 1, args.end()), {"config", "timeout"}, err);
  if (!parsed || !parsed->positional.empty()) {
    // ParseArgs has already explained its own failure, so the usage text is added just for stray
    // positional arguments.
    if (parsed) err << kDeadLettersUsage;
    return kExitUsage;
  }
  std::optional<std::chrono::milliseconds> timeout = ParseTimeout(*parsed, std::chrono::seconds(30), err);
  if (!timeout) return kExitUsage;
  const std::string path = ConfigPath(*parsed);
  config::Config cfg;
  if (Status s = config::LoadConfigByFile(path, cfg); !s.ok()) {
    err << s.message() << "\n";
    return kExitBadConfig;
  }
  // Checked before any client is made, so a config without the topic is reported as such and not
  // as a Kafka error.
  if (cfg.kafka.dead_letter_topic.empty()) {
    err << "error: " << path << " sets no kafka.dead_letter_topic\n";
    return kExitBadConfig;
  }
  return args[0] == "list" ? List(cfg, *timeout, out, err) : Replay(cfg, *timeout, out, err);
}

}  // namespace rampart::ctl
