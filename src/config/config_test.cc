/*
 * Checks config parsing, durations, publication and the program's directory, mostly through
 * tables. A row of kCases feeds its YAML to ParseConfig and then either inspects the resulting
 * Config or matches the error text. Token files and whole config files are written to temporary
 * paths, since those paths go through real file reads. The published record is shared by the tests
 * of one process: the missing-file test expects the default worker_count of 1, so it has to run
 * before the test that publishes 4.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "config/path.h"

namespace rampart::config {
namespace {

// A row uses either check or error_substr. Rows that expect a failure leave check null, because
// the test returns before it would call it.
struct ParseCase {
  // Also becomes the gtest name once other characters are replaced by "_", so it must stay unique
  // after that replacement.
  const char* name;
  const char* yaml;
  std::function<void(const Config&)> check;  // for successful parses
  const char* error_substr;                  // non-null: parse must fail with this text
};

// A second copy of the text in config.cc, where the constant sits in an unnamed namespace and
// cannot be used from here. Both have to change together.
const char* kParseError = "配置文件解析失败: ";

class ParseConfigTest : public ::testing::TestWithParam<ParseCase> {};

// A failing row is checked twice: the message must begin with the common prefix, and must contain
// the row's own text, which for a bad value is the key's path and what it held.
TEST_P(ParseConfigTest, Case) {
  const ParseCase& c = GetParam();
  Config cfg;
  Status s = ParseConfig(c.yaml, cfg);
  if (c.error_substr != nullptr) {
    ASSERT_FALSE(s.ok()) << c.name;
    // rfind with position 0 can match just at the start, so this is a prefix test.
    EXPECT_EQ(s.message().rfind(kParseError, 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.error_substr), std::string::npos) << s.message();
    // Calling the null check of such a row would throw std::bad_function_call.
    return;
  }
  // ASSERT and not EXPECT: after a failed parse the Config may be partly filled, and the row's
  // check would report misleading differences.
  ASSERT_TRUE(s.ok()) << s.message();
  c.check(cfg);
}

// The rows come in groups: defaults and full records first, then the later keys, then values that
// are refused. Limits are tried on both sides, such as 127 and 300 for loglevel, or 11, 4294967296
// and 4294967297 for rivet_max_frame.
const ParseCase kCases[] = {
    {"empty file keeps defaults", "",
     [](const Config& c) {
       // These values come from the member initializers in config.h. An empty text parses as a
       // null document and ParseConfig returns before it reads a key.
       EXPECT_EQ(c.worker_count, 1);
       EXPECT_EQ(c.rivet_max_frame, 16u * 1024 * 1024);
       EXPECT_EQ(c.log_level, 0);
       EXPECT_TRUE(c.service_name.empty());
       EXPECT_FALSE(c.has_kafka);
       EXPECT_FALSE(c.has_sls);
       EXPECT_TRUE(c.smtp_bind.empty());  // every local address, as without the key
       EXPECT_TRUE(c.http_bind.empty());
       EXPECT_TRUE(c.smtp_tls_cert.empty());  // no STARTTLS
       EXPECT_TRUE(c.smtp_tls_key.empty());
       EXPECT_FALSE(c.smtp_require_tls);
     },
     nullptr},
    {"every key and record",
     R"(loglevel: -1
name: rampart
smtp_port: 2525
http_port: "8080"
rivet_addr: 127.0.0.1:9000
rivet_max_frame: 1048576
mails: {"alert@example.com": "http://127.0.0.1:1/hook?token=x"}
smtp_username: u
smtp_password: p
smtp_bind: 127.0.0.1
http_bind: "::1"
smtp_tls_cert: /etc/rampart/cert.pem
smtp_tls_key: /etc/rampart/key.pem
smtp_require_tls: true
worker_count: 8
kafka: {brokers: [127.0.0.1:9092, 127.0.0.1:9093], groupid: g, topic: [logins]}
sls: {name: proj, endpoint: 127.0.0.1:8000, access_key_id: id, access_key_secret: sec, source: s}
redis: {addr: 127.0.0.1:6379, password: pw, dbindex: 3, pool_size: 16}
nacos: {namespaceid: ns, ip: 127.0.0.1, port: 8848}
)",
     [](const Config& c) {
       // Negative levels are valid: the range is that of an int8_t, -128 to 127.
       EXPECT_EQ(c.log_level, -1);
       EXPECT_EQ(c.service_name, "rampart");
       EXPECT_EQ(c.smtp_port, "2525");  // a bare number is a text member's literal text
       EXPECT_EQ(c.http_port, "8080");
       EXPECT_EQ(c.rivet_addr, "127.0.0.1:9000");
       EXPECT_EQ(c.rivet_max_frame, 1048576u);
       // Guards the at() below, which would throw if the mailbox were absent.
       ASSERT_EQ(c.mails.size(), 1u);
       EXPECT_EQ(c.mails.at("alert@example.com"), "http://127.0.0.1:1/hook?token=x");
       EXPECT_EQ(c.smtp_username, "u");
       EXPECT_EQ(c.smtp_password, "p");
       EXPECT_EQ(c.smtp_bind, "127.0.0.1");
       // The YAML quotes are gone from the value; just the address remains.
       EXPECT_EQ(c.http_bind, "::1");
       EXPECT_EQ(c.smtp_tls_cert, "/etc/rampart/cert.pem");
       EXPECT_EQ(c.smtp_tls_key, "/etc/rampart/key.pem");
       EXPECT_TRUE(c.smtp_require_tls);
       EXPECT_EQ(c.worker_count, 8);
       // Set by the presence of the record in the text, independent of its contents.
       EXPECT_TRUE(c.has_kafka);
       EXPECT_EQ(c.kafka.brokers, (std::vector<std::string>{"127.0.0.1:9092", "127.0.0.1:9093"}));
       EXPECT_EQ(c.kafka.group_id, "g");
       EXPECT_EQ(c.kafka.topic, std::vector<std::string>{"logins"});
       EXPECT_TRUE(c.has_sls);
       EXPECT_EQ(c.sls.name, "proj");
       EXPECT_EQ(c.sls.endpoint, "127.0.0.1:8000");
       EXPECT_EQ(c.sls.access_key_id, "id");
       EXPECT_EQ(c.sls.access_key_secret, "sec");
       EXPECT_EQ(c.sls.source, "s");
       EXPECT_EQ(c.redis.addr, "127.0.0.1:6379");
       EXPECT_EQ(c.redis.password, "pw");
       EXPECT_EQ(c.redis.db_index, 3);
       EXPECT_EQ(c.redis.pool_size, 16);
       EXPECT_EQ(c.nacos.namespace_id, "ns");
       EXPECT_EQ(c.nacos.ip, "127.0.0.1");
       EXPECT_EQ(c.nacos.port, 8848u);
     },
     nullptr},
    {"integers in YAML's other forms", "worker_count: 0x10\nredis: {dbindex: +3}\n",
     [](const Config& c) {
       // 0x10 is read as hexadecimal, 16, and a leading plus is accepted for dbindex.
       EXPECT_EQ(c.worker_count, 16);
       EXPECT_EQ(c.redis.db_index, 3);
     },
     nullptr},
    {"kafka security keys and nacos authentication",
     R"(kafka: {brokers: [b:9093], groupid: g, topic: [t], security_protocol: sasl_ssl,
        sasl_mechanism: SCRAM-SHA-256, sasl_username: u, sasl_password: p, ssl_ca_file: /ca.pem,
        ssl_cert_file: /c.pem, ssl_key_file: /k.pem, ssl_verify_hostname: false,
        client_options: {client.id: rampart-1, socket.keepalive.enable: true}}
nacos: {ip: n, port: 8848, scheme: https, context_path: /naming, tls_ca_file: /nca.pem,
        username: nu, password: np}
)",
     [](const Config& c) {
       EXPECT_EQ(c.kafka.security_protocol, "sasl_ssl");
       EXPECT_EQ(c.kafka.sasl_mechanism, "SCRAM-SHA-256");
       EXPECT_EQ(c.kafka.sasl_username, "u");
       EXPECT_EQ(c.kafka.sasl_password, "p");
       EXPECT_EQ(c.kafka.ssl_ca_file, "/ca.pem");
       EXPECT_EQ(c.kafka.ssl_cert_file, "/c.pem");
       EXPECT_EQ(c.kafka.ssl_key_file, "/k.pem");
       // The default is true, so false here shows that the key was read.
       EXPECT_FALSE(c.kafka.ssl_verify_hostname);
       // The members are texts, so YAML's true arrives as "true". The dots belong to the key names
       // and do not make nested records.
       EXPECT_EQ(c.kafka.client_options,
                 (std::map<std::string, std::string>{{"client.id", "rampart-1"},
                                                     {"socket.keepalive.enable", "true"}}));
       EXPECT_EQ(c.nacos.scheme, "https");
       EXPECT_EQ(c.nacos.context_path, "/naming");
       EXPECT_EQ(c.nacos.tls_ca_file, "/nca.pem");
       EXPECT_EQ(c.nacos.username, "nu");
       EXPECT_EQ(c.nacos.password, "np");
     },
     nullptr},
    {"without the new keys kafka and nacos speak as before", "kafka: {groupid: g}\nnacos: {ip: n}\n",
     [](const Config& c) {
       // Both records are present but lack these keys, so the defaults must survive the reading of
       // their neighbours.
       EXPECT_TRUE(c.kafka.security_protocol.empty());
       EXPECT_TRUE(c.kafka.ssl_verify_hostname);
       EXPECT_TRUE(c.kafka.client_options.empty());
       EXPECT_EQ(c.nacos.scheme, "http");
       EXPECT_EQ(c.nacos.context_path, "/nacos");
       EXPECT_TRUE(c.nacos.username.empty());
     },
     nullptr},
    {"present zero replaces the default", "worker_count: 0\nloglevel: 0\n",
     [](const Config& c) { EXPECT_EQ(c.worker_count, 0); }, nullptr},
    {"unknown keys ignored at any depth", "bogus: 1\nkafka: {groupid: g, extra: {deep: [1]}}\nredis: {x: y}\n",
     [](const Config& c) {
       // groupid is still read although the record also holds an unknown key with a nested value.
       EXPECT_EQ(c.kafka.group_id, "g");
       EXPECT_TRUE(c.has_kafka);
     },
     nullptr},
    {"redis ACL user, TLS and sentinels",
     "redis: {username: rampart, tls: true, tls_ca_file: ca.pem, tls_cert_file: c.pem, tls_key_file: k.pem,\n"
     "        tls_server_name: redis.internal, sentinels: ['10.0.0.1:26379', '[::1]:26380'], master_name: m,\n"
     "        sentinel_username: s, sentinel_password: sp, wait_replicas: 2}\n",
     [](const Config& c) {
       EXPECT_EQ(c.redis.username, "rampart");
       EXPECT_TRUE(c.redis.tls);
       EXPECT_EQ(c.redis.tls_ca_file, "ca.pem");
       EXPECT_EQ(c.redis.tls_cert_file, "c.pem");
       EXPECT_EQ(c.redis.tls_key_file, "k.pem");
       EXPECT_EQ(c.redis.tls_server_name, "redis.internal");
       // The YAML quotes the second address because a plain value starting with "[" would open a
       // list.
       EXPECT_EQ(c.redis.sentinels, (std::vector<std::string>{"10.0.0.1:26379", "[::1]:26380"}));
       EXPECT_EQ(c.redis.master_name, "m");
       EXPECT_EQ(c.redis.sentinel_username, "s");
       EXPECT_EQ(c.redis.sentinel_password, "sp");
       // Differs from the default of -1, which would otherwise hide a key that is not read.
       EXPECT_EQ(c.redis.wait_replicas, 2);
     },
     nullptr},
    {"decisions record and rivet_allow",
     "decisions: {prefix: 'x:', ban_ttl: 30m, never_ban: [a, b], expiry_check: 250ms}\nrivet_allow: [127.0.0.1/32, ::1/128]\n",
     [](const Config& c) {
       EXPECT_TRUE(c.has_decisions);
       EXPECT_EQ(c.decisions.prefix, "x:");
       // chrono compares across units: 30 minutes equal the stored 1,800,000 ms.
       EXPECT_EQ(c.decisions.ban_ttl, std::chrono::minutes(30));
       EXPECT_EQ(c.decisions.never_ban, (std::vector<std::string>{"a", "b"}));
       EXPECT_EQ(c.decisions.expiry_check, std::chrono::milliseconds(250));
       EXPECT_EQ(c.rivet_allow, (std::vector<std::string>{"127.0.0.1/32", "::1/128"}));
     },
     nullptr},
    {"empty decisions record keeps its defaults", "decisions: {}\n",
     [](const Config& c) {
       // An empty map still counts as a record, so the flag is set while the members keep their
       // defaults.
       EXPECT_TRUE(c.has_decisions);
       EXPECT_EQ(c.decisions.prefix, "rampart:");
       EXPECT_EQ(c.decisions.ban_ttl.count(), 0);
       EXPECT_TRUE(c.rivet_allow.empty());
     },
     nullptr},
    {"safety keys",
     "decisions: {max_devices: 20000, simulate: true, repeat_factor: 2.5, repeat_max_ttl: 7d, repeat_window: 30d,"
     " notify_url: 'http://127.0.0.1:1/bans'}\n"
     "rivet_tokens: [{name: ops, token: t0}]\nwebhook_secret: s3\nsmtp_allow: [10.0.0.0/8]\nsmtp_require_auth: true\n",
     [](const Config& c) {
       EXPECT_EQ(c.decisions.max_devices, 20000);
       EXPECT_TRUE(c.decisions.simulate);
       // Read as a floating-point number; 2.5 would not survive an integer reader.
       EXPECT_DOUBLE_EQ(c.decisions.repeat_factor, 2.5);
       // 7d is 7 x 24 = 168 hours, or 604,800,000 ms.
       EXPECT_EQ(c.decisions.repeat_max_ttl, std::chrono::hours(24 * 7));
       // 30 days are 2,592,000,000 ms, more than a signed 32-bit count can hold.
       EXPECT_EQ(c.decisions.repeat_window, std::chrono::hours(24 * 30));
       EXPECT_EQ(c.decisions.notify_url, "http://127.0.0.1:1/bans");
       // Stops the check before the indexing below when the list has another size.
       ASSERT_EQ(c.rivet_tokens.size(), 1u);
       EXPECT_EQ(c.rivet_tokens[0].name, "ops");
       EXPECT_EQ(c.rivet_tokens[0].token, "t0");
       EXPECT_EQ(c.webhook_secret, "s3");
       EXPECT_EQ(c.smtp_allow, std::vector<std::string>{"10.0.0.0/8"});
       EXPECT_TRUE(c.smtp_require_auth);
     },
     nullptr},
    {"safety keys absent: off", "decisions: {}\n",
     [](const Config& c) {
       // Zero, false and empty are the "off" values of these keys, so a config that does not name
       // them puts no cap, no simulation and no token or peer rule in force.
       EXPECT_EQ(c.decisions.max_devices, 0);
       EXPECT_FALSE(c.decisions.simulate);
       EXPECT_EQ(c.decisions.repeat_window.count(), 0);
       EXPECT_TRUE(c.rivet_tokens.empty());
       EXPECT_TRUE(c.webhook_secret.empty());
       EXPECT_TRUE(c.smtp_allow.empty());
       EXPECT_FALSE(c.smtp_require_auth);
     },
     nullptr},
    {"negative cap", "decisions: {max_devices: -1}\n", nullptr,
     "decisions.max_devices: expected an integer of at least 0, got \"-1\""},
    {"negative repeat factor", "decisions: {repeat_factor: -0.5}\n", nullptr,
     "decisions.repeat_factor: expected a number of at least 0, got \"-0.5\""},
    {"token entry without a name", "rivet_tokens: [{token: t}]\n", nullptr, "an entry without a name"},
    {"token entry with both", "rivet_tokens: [{name: a, token: t, token_file: /f}]\n", nullptr,
     "entry a needs exactly one of token, token_file"},
    {"token entry with neither", "rivet_tokens: [{name: a}]\n", nullptr, "entry a needs exactly one of"},
    {"token entry with an empty token", "rivet_tokens: [{name: a, token: ''}]\n", nullptr,
     "entry a has an empty token"},
    {"token file missing", "rivet_tokens: [{name: a, token_file: /nonexistent/t}]\n", nullptr,
     "token_file /nonexistent/t cannot be read"},
    {"tokens not a list", "rivet_tokens: {name: a}\n", nullptr,
     "rivet_tokens: expected a list of {name, token} or {name, token_file}, got a record"},
    {"token entry not a record", "rivet_tokens: [ops]\n", nullptr,
     "rivet_tokens: each entry is {name, token} or {name, token_file}, got \"ops\""},
    {"no decisions record", "name: x\n", [](const Config& c) { EXPECT_FALSE(c.has_decisions); }, nullptr},
    {"ban_ttl that is no duration", "decisions: {ban_ttl: soon}\n", nullptr,
     "decisions.ban_ttl: invalid duration \"soon\""},
    {"negative ban_ttl", "decisions: {ban_ttl: -5s}\n", nullptr, "decisions.ban_ttl: invalid duration \"-5s\""},
    {"expiry_check of 0", "decisions: {expiry_check: 0s}\n", nullptr,
     "decisions.expiry_check: must be above 0, got \"0s\""},
    {"loglevel extremes fit", "loglevel: 127\n", [](const Config& c) { EXPECT_EQ(c.log_level, 127); }, nullptr},
    {"loglevel beyond 8 bits", "loglevel: 300\n", nullptr, "loglevel: expected an integer from -128 to 127, got \"300\""},
    {"loglevel below 8 bits", "loglevel: -129\n", nullptr, "loglevel: expected an integer from -128 to 127, got \"-129\""},
    {"rivet_max_frame at the format's bounds", "rivet_max_frame: 4294967296\n",
     [](const Config& c) { EXPECT_EQ(c.rivet_max_frame, 4294967296u); }, nullptr},
    {"rivet_max_frame below a frame's front part", "rivet_max_frame: 11\n", nullptr,
     "rivet_max_frame: expected an integer from 12 to 4294967296, got \"11\""},
    {"rivet_max_frame beyond 4 GiB", "rivet_max_frame: 4294967297\n", nullptr,
     "rivet_max_frame: expected an integer from 12 to 4294967296, got \"4294967297\""},
    {"rivet_max_frame negative", "rivet_max_frame: -1\n", nullptr,
     "rivet_max_frame: expected an integer from 12 to 4294967296, got \"-1\""},
    {"negative port", "nacos: {port: -1}\n", nullptr,
     "nacos.port: expected an integer from 0 to 18446744073709551615, got \"-1\""},
    {"text where a number belongs", "worker_count: eight\n", nullptr, "worker_count: expected an integer, got \"eight\""},
    {"text where a nested number belongs", "redis: {dbindex: one}\n", nullptr,
     "redis.dbindex: expected an integer, got \"one\""},
    {"text where a flag belongs", "smtp_require_tls: maybe\n", nullptr,
     "smtp_require_tls: expected true or false, got \"maybe\""},
    {"record where a list belongs", "kafka: {brokers: {a: b}}\n", nullptr, "kafka.brokers: expected a list, got a record"},
    {"text where a list belongs", "kafka: {brokers: 127.0.0.1:9092}\n", nullptr,
     "kafka.brokers: expected a list, got \"127.0.0.1:9092\""},
    {"list inside a list", "kafka: {topic: [a, [b]]}\n", nullptr,
     "kafka.topic: expected a list of texts, got a list as item 2"},
    {"list where a text belongs", "name: [a, b]\n", nullptr, "name: expected a text, got a list"},
    {"text where the mails record belongs", "mails: ops@example.com\n", nullptr,
     "mails: expected a record, got \"ops@example.com\""},
    {"list as a webhook URL", "mails: {ops@example.com: [a]}\n", nullptr,
     "mails: expected a text for \"ops@example.com\", got a list"},
    {"record that is not a map", "redis: 5\n", nullptr, "redis: expected a record, got \"5\""},
    {"invalid YAML", "name: [unclosed\n", nullptr, "yaml-cpp"},
    {"document that is not a map", "- a\n- b\n", nullptr, "not a mapping"},
};

// Runs ParseConfigTest once per row of kCases, so a new row needs no other change.
INSTANTIATE_TEST_SUITE_P(Table, ParseConfigTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             // gtest allows letters, digits and underscores in a name: "empty file
                             // keeps defaults" becomes "empty_file_keeps_defaults". The cast is
                             // needed because isalnum is undefined for negative char values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The invalid rows fail at different steps: "" and "s" have no digits to read, "-5s" is read but
// is below zero, and "5 s" and "5w" leave a rest that matches no unit.
TEST(ParseDurationTest, Table) {
  struct {
    const char* text;
    int64_t ms;  // -1: invalid
  } cases[] = {{"0", 0}, {"90", 90'000}, {"90s", 90'000}, {"500ms", 500}, {"30m", 1'800'000},
               {"12h", 43'200'000}, {"7d", 604'800'000}, {"", -1}, {"-5s", -1}, {"5 s", -1}, {"5w", -1}, {"s", -1}};
  for (const auto& c : cases) {
    Result<std::chrono::milliseconds> d = ParseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      // Must stop here on failure, as the next line reads the value. That also ends the table at
      // this row.
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->count(), c.ms) << c.text;
    }
  }
}

// Separate from the table because the YAML needs a path made at run time. gtest names the table's
// suite Table/ParseConfigTest, so the shared name does not clash.
TEST(ParseConfigTest, EmptyTokenFileIsNamed) {
  char path[] = "/tmp/rampart-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp leaves a file of zero bytes, which is just the input wanted; the descriptor is not
  // needed further.
  close(fd);
  Config cfg;
  Status s = ParseConfig(std::string("rivet_tokens: [{name: ctl, token_file: ") + path + "}]\n", cfg);
  // Removed before the check, so a failure leaves no file behind. The status keeps its own text.
  std::remove(path);
  EXPECT_NE(s.message().find(std::string("token_file ") + path + " is empty"), std::string::npos) << s.message();
}

TEST(ParseConfigTest, TokenFileGivesItsFirstLine) {
  char path[] = "/tmp/rampart-token-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ParseConfig opens it.
  std::ofstream(path) << "tok-123\r\nsecond line\n";
  Config cfg;
  Status s = ParseConfig(std::string("rivet_tokens: [{name: ctl, token_file: ") + path + "}]\n", cfg);
  std::remove(path);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_EQ(cfg.rivet_tokens.size(), 1u);
  // Neither the "\r" nor the second line may show: reading stops at the first "\n", and the
  // carriage return left before it is dropped.
  EXPECT_EQ(cfg.rivet_tokens[0].token, "tok-123");
}

TEST(LoadConfigByFileTest, MissingFileIsAReadErrorAndPublishesNothing) {
  Config cfg;
  Status s = LoadConfigByFile("/nonexistent-dir/config.yaml", cfg);
  ASSERT_FALSE(s.ok());
  // The prefix is the one for reading, not for parsing, which shows that the load stopped before
  // the parser.
  EXPECT_EQ(s.message().rfind("配置文件无法读取: ", 0), 0u) << s.message();
  // Still the built-in default, which holds while no earlier test in the process has published
  // another record.
  EXPECT_EQ(Data().worker_count, 1);
}

TEST(LoadConfigByFileTest, PublishesOnSuccessOnly) {
  char path[] = "/tmp/rampart-config-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The unnamed stream closes at the semicolon, so the whole text is on disk before the load.
    std::ofstream(path) << "name: published\nworker_count: 4\n";
  }
  Config cfg;
  ASSERT_TRUE(LoadConfigByFile(path, cfg).ok());
  EXPECT_EQ(Data().service_name, "published");
  {
    // The name is valid and just the level is out of range. If a failed load published what it had
    // read, Data() would show "other".
    std::ofstream(path) << "name: other\nloglevel: 300\n";
  }
  // A fresh Config, so nothing from the successful load above is carried into this one.
  Config bad;
  EXPECT_FALSE(LoadConfigByFile(path, bad).ok());
  EXPECT_EQ(Data().service_name, "published");
  unlink(path);
}

// Directories are derived from the text of argv[0] and the working directory; the paths in the
// table need not exist.
TEST(ProgramDirTest, Table) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // Relative rows depend on where the test is started, so their expected values are built from the
  // working directory at run time and normalised with CleanPath.
  const std::string here = cwd;
  struct {
    const char* argv0;
    std::string want;
  } cases[] = {
      {"rampart", CleanPath(here)},                 // bare name found through PATH
      {"./bin/rampart", CleanPath(here + "/bin")},  // relative path
      {"../x/rampart", CleanPath(here + "/../x")},
      {"/opt/bin/rampart", "/opt/bin"},
      {"/opt//bin/./rampart", "/opt/bin"},
      {"/rampart", "/"},
  };
  for (const auto& c : cases) {
    Result<std::string> dir = ProgramDir(c.argv0);
    // The row's argv0 is printed on failure, since the rows have no names of their own.
    ASSERT_TRUE(dir.has_value()) << c.argv0;
    EXPECT_EQ(*dir, c.want) << c.argv0;
  }
}

}  // namespace
}  // namespace rampart::config
