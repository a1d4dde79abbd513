// The configuration record, loaded once from config.yaml beside the
// executable and published before any task starts; read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/status.h"

namespace rampart::config {

// The kafka record: the Kafka runner's settings.
struct KafkaConfig {
  std::vector<std::string> brokers;  // host:port each
  std::string group_id;              // "groupid"
  std::vector<std::string> topic;    // topics to consume
  // How the brokers are reached; the defaults speak plaintext without SASL.
  std::string security_protocol;     // plaintext (empty), ssl, sasl_plaintext, sasl_ssl
  std::string sasl_mechanism;        // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512
  std::string sasl_username;
  std::string sasl_password;         // never logged
  std::string ssl_ca_file;           // CA bundle (PEM); empty: the system's store
  std::string ssl_cert_file;         // client certificate (PEM), with ssl_key_file: mutual TLS
  std::string ssl_key_file;          // its private key (PEM)
  bool ssl_verify_hostname = true;   // the broker's certificate must name the host dialled
  // Further librdkafka properties, set after the runner's own; those the
  // delivery guarantees rest on are refused (kafka::CheckClientOptions).
  std::map<std::string, std::string> client_options;
};

// The sls record: the log-service project.
struct SLSConfig {
  std::string name;
  std::string endpoint;
  std::string access_key_id;
  std::string access_key_secret;  // never logged
  std::string source;             // replaced at start by the host's intranet IPv4 address
};

struct RedisConfig {
  std::string addr;      // host:port; empty: the client's default (127.0.0.1:6379)
  std::string password;  // empty: no AUTH; never logged
  int64_t db_index = 0;  // "dbindex"
  int64_t pool_size = 0; // 0: the client's default
  std::string username;  // ACL user (AUTH username password); empty: the default user
  bool tls = false;               // TLS to Redis (and to the sentinels)
  std::string tls_ca_file;        // CA the server's certificate must chain to; empty: the system's
  std::string tls_cert_file;      // with tls_key_file: our certificate (mutual TLS)
  std::string tls_key_file;
  std::string tls_server_name;    // name the certificate must carry; empty: the host dialled
  std::vector<std::string> sentinels;  // host:port each; the master is the one they name
  std::string master_name;             // the master's name in the sentinels
  std::string sentinel_username;       // AUTH towards the sentinels
  std::string sentinel_password;       // never logged
  int64_t wait_replicas = -1;  // replicas a write must reach to count; -1: 1 with sentinels, else 0
};

struct NacosConfig {
  std::string namespace_id;  // "namespaceid"
  std::string ip;
  uint64_t port = 0;
  std::string scheme = "http";         // http or https
  std::string context_path = "/nacos"; // where the server's API lives
  std::string tls_ca_file;             // CA bundle (PEM) for https; empty: the system's store
  std::string username;                // with password: log in and send the token
  std::string password;                // never logged
};

// The decisions record: every IPDisable recorded in Redis, with optional expiry and an allowlist.
struct DecisionsConfig {
  std::string prefix = "rampart:";           // of every Redis key the ledger owns
  std::chrono::milliseconds ban_ttl{0};      // "ban_ttl" (a duration); 0: bans never expire
  std::vector<std::string> never_ban;        // device codes never written
  std::chrono::milliseconds expiry_check{1000};  // "expiry_check": how often expired decisions are looked for
  // Most devices one IPDisable may ban; a call that would ban more writes nothing. 0: no cap.
  int64_t max_devices = 0;
  bool simulate = false;                     // record every call as simulated; write nothing to userweight
  // Repeat offenders: a device banned again within repeat_window gets
  // ban_ttl x repeat_factor^(its earlier bans in the window), at most repeat_max_ttl.
  double repeat_factor = 0;                  // at most 1: off
  std::chrono::milliseconds repeat_max_ttl{0};  // 0: no upper bound
  std::chrono::milliseconds repeat_window{0};   // 0: earlier bans are not remembered (off)
  std::string notify_url;                    // a JSON POST per decision and per lift; empty: none
};

// One caller of IPDisable with its bearer token.
struct RivetToken {
  std::string name;   // goes into the audit line and the decision
  std::string token;  // from "token" or read from "token_file"; never logged
};

struct Config {
  int8_t log_level = 0;                      // "loglevel"
  std::string service_name;                  // "name"
  std::string smtp_port;                     // listen address is ":" + value
  std::string http_port;                     // listen address is ":" + value
  std::string smtp_bind;                     // address the SMTP listener binds; empty: all
  std::string http_bind;                     // address the HTTP listener binds; empty: all
  std::string rivet_addr;                    // host:port
  // Largest RPC frame accepted, in bytes: 12 up to 4294967296 (4 GiB, the
  // frame format's own limit).
  uint64_t rivet_max_frame = 16 * 1024 * 1024;
  std::map<std::string, std::string> mails;  // mailbox -> webhook URL (carries tokens)
  std::string smtp_username;
  std::string smtp_password;                 // never logged
  std::string smtp_tls_cert;                 // PEM certificate chain; with smtp_tls_key: STARTTLS
  std::string smtp_tls_key;                  // PEM private key
  bool smtp_require_tls = false;             // AUTH and MAIL only after STARTTLS
  KafkaConfig kafka;
  int64_t worker_count = 1;
  SLSConfig sls;
  RedisConfig redis;
  NacosConfig nacos;                         // "nacos" (RivetNacos)
  DecisionsConfig decisions;                 // used only when has_decisions
  std::vector<std::string> rivet_allow;      // CIDRs of accepted RPC peers; empty: everyone
  // With entries, every call must carry "authorization: Bearer <token>" of one of them.
  std::vector<RivetToken> rivet_tokens;
  // Signs each webhook POST (X-Rampart-Signature); empty: unsigned. Never logged.
  std::string webhook_secret;
  std::vector<std::string> smtp_allow;       // CIDRs of accepted SMTP peers; empty: everyone
  bool smtp_require_auth = false;            // MAIL only after a successful AUTH

  // Whether the file had the kafka and sls records; the service needs both.
  bool has_kafka = false;
  bool has_sls = false;
  bool has_decisions = false;
};

// A duration such as "90s", "30m", "12h", "7d", "500ms" or "0"; a bare number is seconds.
// Error: "invalid duration: <text>".
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Parses `text` as config YAML into `out` (keys absent keep `out`'s values).
// Error: "配置文件解析失败: <yaml error>" for a text that is not YAML or not a
// mapping; for a value that does not fit, the key's path and what it held:
// "配置文件解析失败: worker_count: expected an integer, got \"eight\"". Does not
// publish; `out` is left partly filled on failure.
Status ParseConfig(const std::string& text, Config& out);

// Reads `file` whole. Error: "配置文件无法读取: <cause>".
Result<std::string> ReadConfigFile(const std::string& file);

// Parses `text` into `target`; on success publishes it through Data().
// Error: "配置文件解析失败: <cause>".
Status LoadConfigText(const std::string& text, Config& target);

// ReadConfigFile, then LoadConfigText.
Status LoadConfigByFile(const std::string& file, Config& target);

// The checks the service makes before it starts anything: an empty name gives
// "config service name empty"; a missing kafka or sls record and a
// worker_count below 1 give a text that names the problem.
Status CheckServiceConfig(const Config& config);

// The published record (defaults until LoadConfigByFile succeeds).
const Config& Data();

// Publishes `config` (tests and the loader).
void Publish(const Config& config);

// The absolute directory of the executable, with a trailing "/".
const std::string& RootDir();

// Derives RootDir from argv[0] against the working directory (no symlinks resolved).
Status SetRootDirFromArgv0(const char* argv0);

// Sets the sls.source of the published record (the login recorder does so at start,
// before any other reader uses the sls record).
void SetSLSSource(const std::string& source);

}  // namespace rampart::config
