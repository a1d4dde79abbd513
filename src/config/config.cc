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
#include <mutex>
#include <vector>
#include <sstream>

#include "config/path.h"
#include "config/secret_files.h"

namespace rampart::config {
namespace {

constexpr std::string_view kReadError = "配置文件无法读取: ";
constexpr std::string_view kParseError = "配置文件解析失败: ";

// rivet_max_frame: a frame is at least its 12-byte front part; its 32-bit
// total length cannot claim more than 4 GiB.
constexpr uint64_t kMinMaxFrame = 12;
constexpr uint64_t kMaxMaxFrame = uint64_t{1} << 32;

// Every record ever published, kept alive (and reachable) on purpose: a reader
// may still hold a reference to a replaced one. Publication happens once per
// process (more often only in tests). Never destroyed, like the records.
struct Published {
  std::mutex mu;
  std::vector<std::unique_ptr<Config>> records;  // guarded by mu
};
Published& AllPublished() {
  static Published* all = new Published();
  return *all;
}

Config* Keep(std::unique_ptr<Config> record) {
  Published& all = AllPublished();
  std::lock_guard lock(all.mu);
  all.records.push_back(std::move(record));
  return all.records.back().get();
}

std::atomic<Config*> g_data{Keep(std::make_unique<Config>())};
std::string g_root_dir;

// Sets `out` from `node[key]` when the key is present and not null.
template <class T>
void Read(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node value = node[key];
  if (value && !value.IsNull()) out = value.as<T>();
}

void ReadKafka(const YAML::Node& node, KafkaConfig& out) {
  Read(node, "brokers", out.brokers);
  Read(node, "groupid", out.group_id);
  Read(node, "topic", out.topic);
  Read(node, "security_protocol", out.security_protocol);
  Read(node, "sasl_mechanism", out.sasl_mechanism);
  Read(node, "sasl_username", out.sasl_username);
  Read(node, "sasl_password", out.sasl_password);
  Read(node, "ssl_ca_file", out.ssl_ca_file);
  Read(node, "ssl_cert_file", out.ssl_cert_file);
  Read(node, "ssl_key_file", out.ssl_key_file);
  Read(node, "ssl_verify_hostname", out.ssl_verify_hostname);
  Read(node, "client_options", out.client_options);
}

void ReadSLS(const YAML::Node& node, SLSConfig& out) {
  Read(node, "name", out.name);
  Read(node, "endpoint", out.endpoint);
  Read(node, "access_key_id", out.access_key_id);
  Read(node, "access_key_secret", out.access_key_secret);
  Read(node, "source", out.source);
}

void ReadRedis(const YAML::Node& node, RedisConfig& out) {
  Read(node, "addr", out.addr);
  Read(node, "password", out.password);
  Read(node, "dbindex", out.db_index);
  Read(node, "pool_size", out.pool_size);
  Read(node, "username", out.username);
  Read(node, "tls", out.tls);
  Read(node, "tls_ca_file", out.tls_ca_file);
  Read(node, "tls_cert_file", out.tls_cert_file);
  Read(node, "tls_key_file", out.tls_key_file);
  Read(node, "tls_server_name", out.tls_server_name);
  Read(node, "sentinels", out.sentinels);
  Read(node, "master_name", out.master_name);
  Read(node, "sentinel_username", out.sentinel_username);
  Read(node, "sentinel_password", out.sentinel_password);
  Read(node, "wait_replicas", out.wait_replicas);
}

void ReadNacos(const YAML::Node& node, NacosConfig& out) {
  Read(node, "namespaceid", out.namespace_id);
  Read(node, "ip", out.ip);
  Read(node, "port", out.port);
  Read(node, "scheme", out.scheme);
  Read(node, "context_path", out.context_path);
  Read(node, "tls_ca_file", out.tls_ca_file);
  Read(node, "username", out.username);
  Read(node, "password", out.password);
}

void ReadDuration(const YAML::Node& node, const char* key, std::chrono::milliseconds& out) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return;
  Result<std::chrono::milliseconds> d = ParseDuration(value.as<std::string>());
  if (!d.has_value()) throw YAML::Exception(value.Mark(), d.error().message());
  out = *d;
}

void ReadDecisions(const YAML::Node& node, DecisionsConfig& out) {
  Read(node, "prefix", out.prefix);
  ReadDuration(node, "ban_ttl", out.ban_ttl);
  Read(node, "never_ban", out.never_ban);
  ReadDuration(node, "expiry_check", out.expiry_check);
  if (out.expiry_check.count() <= 0) throw YAML::Exception(node["expiry_check"].Mark(), "expiry_check must be positive");
  Read(node, "max_devices", out.max_devices);
  if (out.max_devices < 0) throw YAML::Exception(node["max_devices"].Mark(), "max_devices must not be negative");
  Read(node, "simulate", out.simulate);
  Read(node, "repeat_factor", out.repeat_factor);
  if (out.repeat_factor < 0) {
    throw YAML::Exception(node["repeat_factor"].Mark(), "repeat_factor must not be negative");
  }
  ReadDuration(node, "repeat_max_ttl", out.repeat_max_ttl);
  ReadDuration(node, "repeat_window", out.repeat_window);
  Read(node, "notify_url", out.notify_url);
}

// The first line of a secret file, without its line end.
std::string ReadSecretFile(const YAML::Node& at, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw YAML::Exception(at.Mark(), "token_file " + path + " cannot be read: " + std::strerror(errno));
  std::string line;
  if (!std::getline(in, line)) throw YAML::Exception(at.Mark(), "token_file " + path + " is empty");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// rivet_tokens: a list of {name, token} or {name, token_file}.
void ReadTokens(const YAML::Node& root, std::vector<RivetToken>& out) {
  const YAML::Node list = root["rivet_tokens"];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw YAML::Exception(list.Mark(), "rivet_tokens must be a list of {name, token}");
  out.clear();
  for (const YAML::Node& entry : list) {
    if (!entry.IsMap()) {
      throw YAML::Exception(entry.Mark(), "rivet_tokens: each entry is {name, token} or {name, token_file}");
    }
    RivetToken t;
    Read(entry, "name", t.name);
    const bool inline_token = entry["token"] && !entry["token"].IsNull();
    const bool file_token = entry["token_file"] && !entry["token_file"].IsNull();
    if (t.name.empty()) throw YAML::Exception(entry.Mark(), "rivet_tokens: an entry without a name");
    if (inline_token == file_token) {
      throw YAML::Exception(entry.Mark(), "rivet_tokens: entry " + t.name + " needs exactly one of token, token_file");
    }
    t.token = inline_token ? entry["token"].as<std::string>()
                           : ReadSecretFile(entry["token_file"], entry["token_file"].as<std::string>());
    if (t.token.empty()) throw YAML::Exception(entry.Mark(), "rivet_tokens: entry " + t.name + " has an empty token");
    out.push_back(std::move(t));
  }
}

// A nested record: absent or null leaves the defaults; anything else must be a map.
template <class R>
bool ReadRecord(const YAML::Node& root, const char* key, R& out, void (*reader)(const YAML::Node&, R&)) {
  const YAML::Node node = root[key];
  if (!node || node.IsNull()) return false;
  if (!node.IsMap()) throw YAML::TypedBadConversion<R>(node.Mark());
  reader(node, out);
  return true;
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const Status bad = Status::InvalidArgument("invalid duration: " + std::string(text));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n < 0) return bad;
  const std::string_view unit(p, text.data() + text.size() - p);
  static constexpr std::pair<std::string_view, int64_t> kUnits[] = {
      {"", 1000}, {"ms", 1}, {"s", 1000}, {"m", 60'000}, {"h", 3'600'000}, {"d", 86'400'000}};
  for (const auto& [name, ms] : kUnits) {
    if (unit == name) return std::chrono::milliseconds(n * ms);
  }
  return bad;
}

Status ParseConfig(const std::string& text, Config& out) {
  try {
    YAML::Node root = YAML::Load(text);
    if (!root || root.IsNull()) return Status::Ok();
    if (!root.IsMap()) {
      return Status::InvalidArgument(std::string(kParseError) + "the document is not a mapping");
    }
    if (Status s = ResolveSecretFiles(root); !s.ok()) {
      return Status::InvalidArgument(std::string(kParseError) + s.message());
    }
    int loglevel = out.log_level;
    Read(root, "loglevel", loglevel);
    if (loglevel < std::numeric_limits<int8_t>::min() || loglevel > std::numeric_limits<int8_t>::max()) {
      throw YAML::TypedBadConversion<int8_t>(root["loglevel"].Mark());
    }
    out.log_level = static_cast<int8_t>(loglevel);
    Read(root, "name", out.service_name);
    Read(root, "smtp_port", out.smtp_port);
    Read(root, "http_port", out.http_port);
    Read(root, "rivet_addr", out.rivet_addr);
    Read(root, "rivet_max_frame", out.rivet_max_frame);
    if (out.rivet_max_frame < kMinMaxFrame || out.rivet_max_frame > kMaxMaxFrame) {
      throw YAML::TypedBadConversion<uint64_t>(root["rivet_max_frame"].Mark());
    }
    Read(root, "mails", out.mails);
    Read(root, "smtp_username", out.smtp_username);
    Read(root, "smtp_password", out.smtp_password);
    Read(root, "smtp_bind", out.smtp_bind);
    Read(root, "http_bind", out.http_bind);
    Read(root, "smtp_tls_cert", out.smtp_tls_cert);
    Read(root, "smtp_tls_key", out.smtp_tls_key);
    Read(root, "smtp_require_tls", out.smtp_require_tls);
    Read(root, "worker_count", out.worker_count);
    if (ReadRecord(root, "kafka", out.kafka, ReadKafka)) out.has_kafka = true;
    if (ReadRecord(root, "sls", out.sls, ReadSLS)) out.has_sls = true;
    ReadRecord(root, "redis", out.redis, ReadRedis);
    ReadRecord(root, "nacos", out.nacos, ReadNacos);
    if (ReadRecord(root, "decisions", out.decisions, ReadDecisions)) out.has_decisions = true;
    Read(root, "rivet_allow", out.rivet_allow);
    ReadTokens(root, out.rivet_tokens);
    Read(root, "webhook_secret", out.webhook_secret);
    Read(root, "smtp_allow", out.smtp_allow);
    Read(root, "smtp_require_auth", out.smtp_require_auth);
  } catch (const YAML::Exception& e) {
    return Status::InvalidArgument(std::string(kParseError) + e.what());
  }
  return Status::Ok();
}

Result<std::string> ReadConfigFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Status::NotFound(std::string(kReadError) + "open " + file + ": " + std::strerror(errno));
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    return Status::Unavailable(std::string(kReadError) + "read " + file + ": " + std::strerror(errno));
  }
  return buffer.str();
}

Status LoadConfigText(const std::string& text, Config& target) {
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

Status CheckServiceConfig(const Config& cfg) {
  if (cfg.service_name.empty()) return Status::InvalidArgument("config service name empty");
  if (!cfg.has_kafka) return Status::InvalidArgument("config kafka record missing");
  if (!cfg.has_sls) return Status::InvalidArgument("config sls record missing");
  if (cfg.worker_count < 1) {
    return Status::InvalidArgument("config worker_count must be at least 1, got " + std::to_string(cfg.worker_count));
  }
  return Status::Ok();
}

const Config& Data() { return *g_data.load(std::memory_order_acquire); }

void Publish(const Config& config) {
  g_data.store(Keep(std::make_unique<Config>(config)), std::memory_order_release);
}

void SetSLSSource(const std::string& source) { g_data.load(std::memory_order_acquire)->sls.source = source; }

const std::string& RootDir() { return g_root_dir; }

Status SetRootDirFromArgv0(const char* argv0) {
  ASSIGN_OR_RETURN(std::string dir, ProgramDir(argv0 ? argv0 : ""));
  g_root_dir = dir + "/";
  if (g_root_dir == "//") g_root_dir = "/";
  return Status::Ok();
}

}  // namespace rampart::config
