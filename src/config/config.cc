/*
 * Turns config YAML into a Config and publishes it to the whole process. A load reads the file's
 * text, parses it into a copy of the target, and only on success assigns the target and publishes
 * another copy. The Read functions share one pattern: they hand keys to a FieldReader, which
 * collects failures, and ReadRoot returns its status at the end. An atomic pointer names the
 * current record while replaced ones stay alive, so a reference from Data() outlives later
 * publications. The root directory is a plain global without a lock and has to be set before other
 * threads read it.
 */
#include "config/config.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>
#include <sstream>

#include "base/mutex.h"
#include "config/field_reader.h"
#include "config/path.h"
#include "config/secret_files.h"

namespace rampart::config {
namespace {

// These prefixes are part of the documented messages, and config_test.cc matches them literally.
constexpr std::string_view kReadError = "配置文件无法读取: ";
constexpr std::string_view kParseError = "配置文件解析失败: ";

// rivet_max_frame: a frame is at least its 12-byte front part; its 32-bit
// total length cannot claim more than 4 GiB.
constexpr uint64_t kMinMaxFrame = 12;
// The shift needs a 64-bit operand: shifting a 32-bit 1 by 32 is undefined.
constexpr uint64_t kMaxMaxFrame = uint64_t{1} << 32;

// Every record ever published, kept alive (and reachable) on purpose: a reader
// may still hold a reference to a replaced one. Publication happens once per
// process (more often only in tests). Never destroyed, like the records.
struct Published {
  // Guards the list alone. Readers reach the records through g_data without taking it.
  base::Mutex mu;
  // Held by pointer, so growth of the vector moves the pointers and leaves the records at their
  // addresses.
  std::vector<std::unique_ptr<Config>> records GUARDED_BY(mu);
};
Published& AllPublished() {
  // Built on first use, which lets the initializer of g_data call Keep before main runs.
  static Published* all = new Published();
  return *all;
}

// Takes ownership and returns a pointer that stays valid until the process ends. The last element
// is read under the same lock, as another Keep could append in between.
Config* Keep(std::unique_ptr<Config> record) {
  Published& all = AllPublished();
  base::MutexLock lock(all.mu);
  all.records.push_back(std::move(record));
  return all.records.back().get();
}

// Starts at a default record, so Data() has something to return before the first load.
std::atomic<Config*> g_data{Keep(std::make_unique<Config>())};
std::string g_root_dir;

// The Read functions return nothing: a value that does not fit is noted in the reader and the
// following keys are still read, so `out` may be partly filled on failure.
void ReadKafka(FieldReader& r, KafkaConfig& out) {
  r.TextList("brokers", out.brokers);
  r.Text("groupid", out.group_id);
  r.TextList("topic", out.topic);
  r.Text("security_protocol", out.security_protocol);
  r.Text("sasl_mechanism", out.sasl_mechanism);
  r.Text("sasl_username", out.sasl_username);
  r.Text("sasl_password", out.sasl_password);
  r.Text("ssl_ca_file", out.ssl_ca_file);
  r.Text("ssl_cert_file", out.ssl_cert_file);
  r.Text("ssl_key_file", out.ssl_key_file);
  r.Bool("ssl_verify_hostname", out.ssl_verify_hostname);
  r.TextMap("client_options", out.client_options);
}

void ReadSLS(FieldReader& r, SLSConfig& out) {
  r.Text("name", out.name);
  r.Text("endpoint", out.endpoint);
  r.Text("access_key_id", out.access_key_id);
  r.Text("access_key_secret", out.access_key_secret);
  r.Text("source", out.source);
}

void ReadRedis(FieldReader& r, RedisConfig& out) {
  r.Text("addr", out.addr);
  r.Text("password", out.password);
  r.Int("dbindex", out.db_index);
  r.Int("pool_size", out.pool_size);
  r.Text("username", out.username);
  r.Bool("tls", out.tls);
  r.Text("tls_ca_file", out.tls_ca_file);
  r.Text("tls_cert_file", out.tls_cert_file);
  r.Text("tls_key_file", out.tls_key_file);
  r.Text("tls_server_name", out.tls_server_name);
  r.TextList("sentinels", out.sentinels);
  r.Text("master_name", out.master_name);
  r.Text("sentinel_username", out.sentinel_username);
  r.Text("sentinel_password", out.sentinel_password);
  r.Int("wait_replicas", out.wait_replicas);
}

void ReadNacos(FieldReader& r, NacosConfig& out) {
  r.Text("namespaceid", out.namespace_id);
  r.Text("ip", out.ip);
  r.Unsigned("port", out.port);
  r.Text("scheme", out.scheme);
  r.Text("context_path", out.context_path);
  r.Text("tls_ca_file", out.tls_ca_file);
  r.Text("username", out.username);
  r.Text("password", out.password);
}

void ReadDecisions(FieldReader& r, DecisionsConfig& out) {
  r.Text("prefix", out.prefix);
  r.Duration("ban_ttl", out.ban_ttl);
  r.TextList("never_ban", out.never_ban);
  // Zero is refused here, while ban_ttl accepts it as "bans never expire".
  r.Duration("expiry_check", out.expiry_check, /*positive=*/true);
  r.Int("max_devices", out.max_devices, 0);
  r.Bool("simulate", out.simulate);
  r.Number("repeat_factor", out.repeat_factor, 0);
  r.Duration("repeat_max_ttl", out.repeat_max_ttl);
  r.Duration("repeat_window", out.repeat_window);
  r.Text("notify_url", out.notify_url);
}

// The first line of a token file, without its line end; nullopt with `error` set
// when it cannot be read or is empty.
std::optional<std::string> ReadTokenFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "token_file " + path + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  std::string line;
  // Fails when there is not one byte to read. A file with just a line end gives an empty line,
  // which passes here and is refused by ReadTokens as an empty token.
  if (!std::getline(in, line)) {
    error = "token_file " + path + " is empty";
    return std::nullopt;
  }
  // getline removes the "\n" but leaves the "\r" of a CRLF file; "tok-123\r\n" gives "tok-123".
  // Other blanks stay in the token.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// rivet_tokens: a list of {name, token} or {name, token_file}.
void ReadTokens(FieldReader& r, std::vector<RivetToken>& out) {
  const YAML::Node list = r.Value("rivet_tokens");
  if (!list) return;
  if (!list.IsSequence()) {
    return r.Fail("rivet_tokens", "expected a list of {name, token} or {name, token_file}, got " +
                                      DescribeValue(list));
  }
  // Collected aside, so a bad entry leaves `out` as it was and a good list replaces it whole.
  std::vector<RivetToken> tokens;
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap()) {
      return r.Fail("rivet_tokens",
                    "each entry is {name, token} or {name, token_file}, got " + DescribeValue(entry));
    }
    FieldReader e(entry, "rivet_tokens.");
    RivetToken t;
    std::string file;
    e.Text("name", t.name);
    e.Text("token", t.token);
    e.Text("token_file", file);
    // Comes before the rules below, so that a field of the wrong kind is reported as such and not
    // as a missing name.
    if (!e.status().ok()) return r.Take(e.status());
    // Tests that the key is there, not that it holds anything: token: '' counts as given and fails
    // later as an empty token.
    const bool inline_token = bool(e.Value("token")), file_token = bool(e.Value("token_file"));
    if (t.name.empty()) return r.Fail("rivet_tokens", "an entry without a name");
    // Equal flags mean both keys or neither.
    if (inline_token == file_token) {
      return r.Fail("rivet_tokens", "entry " + t.name + " needs exactly one of token, token_file");
    }
    if (file_token) {
      std::string error;
      std::optional<std::string> token = ReadTokenFile(file, error);
      if (!token) return r.Fail("rivet_tokens", error);
      t.token = *token;
    }
    if (t.token.empty()) return r.Fail("rivet_tokens", "entry " + t.name + " has an empty token");
    tokens.push_back(std::move(t));
  }
  out = std::move(tokens);
}

Status ReadRoot(const YAML::Node& root, Config& out) {
  FieldReader r(root, "");
  // Starts from the current level, so an absent key keeps it. The range passed to the reader makes
  // the narrowing cast lossless: -1 passes, 300 is refused.
  int64_t loglevel = out.log_level;
  r.Int("loglevel", loglevel, std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max());
  out.log_level = static_cast<int8_t>(loglevel);
  r.Text("name", out.service_name);
  r.Text("smtp_port", out.smtp_port);
  r.Text("http_port", out.http_port);
  r.Text("rivet_addr", out.rivet_addr);
  r.Unsigned("rivet_max_frame", out.rivet_max_frame, kMinMaxFrame, kMaxMaxFrame);
  r.TextMap("mails", out.mails);
  r.Text("smtp_username", out.smtp_username);
  r.Text("smtp_password", out.smtp_password);
  r.Text("smtp_bind", out.smtp_bind);
  r.Text("http_bind", out.http_bind);
  r.Text("smtp_tls_cert", out.smtp_tls_cert);
  r.Text("smtp_tls_key", out.smtp_tls_key);
  r.Bool("smtp_require_tls", out.smtp_require_tls);
  r.Int("worker_count", out.worker_count);
  // The flag is set but not cleared here: a text without a kafka record, parsed into a Config that
  // had one, keeps the flag. The same goes for sls and decisions.
  if (r.Record("kafka", [&](FieldReader& k) { ReadKafka(k, out.kafka); })) out.has_kafka = true;
  if (r.Record("sls", [&](FieldReader& k) { ReadSLS(k, out.sls); })) out.has_sls = true;
  r.Record("redis", [&](FieldReader& k) { ReadRedis(k, out.redis); });
  r.Record("nacos", [&](FieldReader& k) { ReadNacos(k, out.nacos); });
  if (r.Record("decisions", [&](FieldReader& k) { ReadDecisions(k, out.decisions); })) out.has_decisions = true;
  r.TextList("rivet_allow", out.rivet_allow);
  ReadTokens(r, out.rivet_tokens);
  r.Text("webhook_secret", out.webhook_secret);
  r.TextList("smtp_allow", out.smtp_allow);
  r.Bool("smtp_require_auth", out.smtp_require_auth);
  return r.status();
}

}  // namespace

// "30m" gives n = 30 and unit "m", so 30 x 60,000 = 1,800,000 ms. from_chars skips no blanks and
// does accept a minus sign, hence the test for n < 0.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const Status bad = Status::InvalidArgument("invalid duration: " + std::string(text));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n < 0) return bad;
  // Whatever follows the digits must equal a unit exactly. "5 s" leaves " s" and is refused; "90"
  // leaves nothing and counts as seconds.
  const std::string_view unit(p, text.data() + text.size() - p);
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"", 1000}, {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  for (const auto& [name, ms] : kUnits) {
    if (unit == name) return std::chrono::milliseconds(n * ms);
  }
  return bad;
}

Status ParseConfig(const std::string& text, Config& out) {
  Status read;
  // Encloses the reading too, since yaml-cpp can throw on access to a node as well as on loading.
  try {
    YAML::Node root = YAML::Load(text);
    // An empty document is valid and leaves `out` untouched.
    if (!root || root.IsNull()) return Status::Ok();
    if (!root.IsMap()) {
      return Status::InvalidArgument(std::string(kParseError) + "the document is not a mapping");
    }
    // Must come before ReadRoot, which reads the same tree, and a failure here skips that reading.
    read = ResolveSecretFiles(root);
    if (read.ok()) read = ReadRoot(root, out);
  } catch (const YAML::Exception& e) {
    return Status::InvalidArgument(std::string(kParseError) + e.what());
  }
  if (!read.ok()) return Status::InvalidArgument(std::string(kParseError) + read.message());
  return Status::Ok();
}

Result<std::string> ReadConfigFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Status::NotFound(std::string(kReadError) + "open " + file + ": " + std::strerror(errno));
  }
  std::stringstream buffer;
  // For an empty file this sets the fail bit on `buffer`, not on `in`, so the result is an empty
  // text and no error.
  buffer << in.rdbuf();
  if (in.bad()) {
    return Status::Unavailable(std::string(kReadError) + "read " + file + ": " + std::strerror(errno));
  }
  return buffer.str();
}

Status LoadConfigText(const std::string& text, Config& target) {
  // Parsing may stop half way; the copy takes the partial values, and the target and the published
  // record keep theirs.
  Config parsed = target;
  RETURN_IF_ERROR(ParseConfig(text, parsed));
  target = parsed;
  Publish(target);
  return Status::Ok();
}

Status LoadConfigByFile(const std::string& file, Config& target) {
  Result<std::string> text = ReadConfigFile(file);
  if (!text.has_value()) return text.error();
  return LoadConfigText(*text, target);
}

// Reports the first problem found. A worker_count of 0 parses without error and is refused here.
Status CheckServiceConfig(const Config& cfg) {
  if (cfg.service_name.empty()) return Status::InvalidArgument("config service name empty");
  if (!cfg.has_kafka) return Status::InvalidArgument("config kafka record missing");
  if (!cfg.has_sls) return Status::InvalidArgument("config sls record missing");
  if (cfg.worker_count < 1) {
    return Status::InvalidArgument("config worker_count must be at least 1, got " + std::to_string(cfg.worker_count));
  }
  return Status::Ok();
}

// Acquire pairs with the release in Publish, so a reader sees the record fully built. Two calls
// may return different records; hold one reference where the values must belong together.
const Config& Data() { return *g_data.load(std::memory_order_acquire); }

// The caller's object is copied, so later changes to it do not show in Data().
void Publish(const Config& config) {
  g_data.store(Keep(std::make_unique<Config>(config)), std::memory_order_release);
}

// Writes into the live record without a lock, so no other thread may be reading the source. A
// later Publish installs its own copy, and this value is lost unless that copy carries it.
void SetSLSSource(const std::string& source) { g_data.load(std::memory_order_acquire)->sls.source = source; }

const std::string& RootDir() { return g_root_dir; }

Status SetRootDirFromArgv0(const char* argv0) {
  ASSIGN_OR_RETURN(std::string dir, ProgramDir(argv0 ? argv0 : ""));
  // Reached only when ProgramDir succeeded; on an error the previous directory stays.
  g_root_dir = dir + "/";
  // An executable directly in the root has the directory "/", which the added slash turned into
  // "//".
  if (g_root_dir == "//") g_root_dir = "/";
  return Status::Ok();
}

}  // namespace rampart::config
