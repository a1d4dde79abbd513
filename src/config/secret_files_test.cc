/*
 * Exercises secrets given through "_file" siblings from end to end: a small YAML text goes through
 * ParseConfig, and the test reads the resulting Config field or the error message. The fixture
 * supplies a real file in a temporary directory, and one test calls ReadSecretFile directly. The
 * table of secret keys drives the success test and is itself held against the known-keys table, so
 * the two have to change together. The last test covers the config checks, which take the YAML
 * text rather than a parsed Config.
 */
#include "config/secret_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/known_keys.h"

namespace rampart::config {
namespace {

// A file with `content` in a fresh directory, removed with the fixture.
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/rampart-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The file goes first because rmdir removes only an empty directory; a test that creates another
  // name in dir_ must delete it itself.
  void TearDown() override {
    (void)unlink((dir_ + "/s").c_str());
    (void)rmdir(dir_.c_str());
    // The environment belongs to the whole process: left set, the variable would break the "is not
    // set" case of another test.
    unsetenv("CREDENTIALS_DIRECTORY");
  }
  std::string Write(const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned. A second call overwrites the first.
    std::ofstream(dir_ + "/s", std::ios::binary) << content;
    return dir_ + "/s";
  }
  std::string dir_;
};

// Every secret key of the table, with where the parsed record keeps it.
struct SecretKey {
  const char* path;
  std::function<std::string(const Config&)> field;
};
const SecretKey kSecretKeys[] = {
    {"smtp_password", [](const Config& c) { return c.smtp_password; }},
    {"webhook_secret", [](const Config& c) { return c.webhook_secret; }},
    {"kafka.sasl_password", [](const Config& c) { return c.kafka.sasl_password; }},
    {"sls.access_key_secret", [](const Config& c) { return c.sls.access_key_secret; }},
    {"redis.password", [](const Config& c) { return c.redis.password; }},
    {"redis.sentinel_password", [](const Config& c) { return c.redis.sentinel_password; }},
    {"nacos.password", [](const Config& c) { return c.nacos.password; }},
};

// "a.b" with value v as YAML: "a: {b: v}".
std::string Yaml(std::string_view path, const std::string& value) {
  // Only the first dot splits, and the value goes in unquoted, so callers add any quotes YAML
  // needs.
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return std::string(path) + ": " + value + "\n";
  return std::string(path.substr(0, dot)) + ": {" + std::string(path.substr(dot + 1)) + ": " + value + "}\n";
}

TEST_F(SecretFileTest, EverySecretKeyTakesItsValueFromTheFileSibling) {
  const std::string file = Write("s3cr:et \n");  // one newline dropped, the blank kept
  for (const SecretKey& k : kSecretKeys) {
    SCOPED_TRACE(k.path);
    Config cfg;
    // The suffix lands on the last part of the path: "redis.password" gives "redis:
    // {password_file: '/tmp/...'}".
    Status s = ParseConfig(Yaml(std::string(k.path) + "_file", "'" + file + "'"), cfg);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(k.field(cfg), "s3cr:et ");
  }
}

TEST_F(SecretFileTest, TheTableAndThisListAgreeOnWhatIsSecret) {
  size_t marked = 0;
  for (const KnownKey& k : KnownKeys()) marked += k.secret ? 1 : 0;
  // Equal counts catch a secret added to the table alone; the lookups below catch a row here that
  // the table lacks or doesn't mark.
  EXPECT_EQ(marked, std::size(kSecretKeys));
  for (const SecretKey& k : kSecretKeys) {
    const KnownKey* known = FindKnownKey(k.path);
    ASSERT_NE(known, nullptr) << k.path;
    EXPECT_TRUE(known->secret) << k.path;
  }
}

TEST_F(SecretFileTest, ErrorsNameTheKeyAndTheCause) {
  // A regular file, so that using it as a directory below ("/s/x") yields "Not a directory".
  const std::string file = Write("x");
  struct Case {
    std::string yaml;
    std::string want;  // the whole message after the parse-error prefix
  } cases[] = {
      {"redis: {password: p, password_file: " + file + "}\n",
       "redis.password and redis.password_file are both set; keep one"},
      {"smtp_password: p\nsmtp_password_file: " + file + "\n",
       "smtp_password and smtp_password_file are both set; keep one"},
      {"nacos: {password_file: " + dir_ + "/missing}\n",
       "nacos.password_file: open " + dir_ + "/missing: No such file or directory"},
      {"sls: {access_key_secret_file: " + file + "/x}\n",
       "sls.access_key_secret_file: open " + file + "/x: Not a directory"},
      {"kafka: {sasl_password_file: [a, b]}\n", "kafka.sasl_password_file wants a file path"},
      {"kafka: {sasl_password_file: '${CREDENTIALS_DIRECTORY}/kafka'}\n",
       "kafka.sasl_password_file: ${CREDENTIALS_DIRECTORY} is not set (systemd sets it for a unit "
       "with LoadCredential=)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Config cfg;
    Status s = ParseConfig(c.yaml, cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "配置文件解析失败: " + c.want);
  }
}

TEST_F(SecretFileTest, CredentialsDirectoryExpandsAtTheStartOnly) {
  Write("from-credentials\n\n");  // only the last newline goes
  setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
  Config cfg;
  Status s = ParseConfig("redis: {password_file: '${CREDENTIALS_DIRECTORY}/s'}\n", cfg);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(cfg.redis.password, "from-credentials\n");
  // The variable is still set here, so the unexpanded text in the error shows that a placeholder
  // further in is taken literally.
  Result<std::string> inside = ReadSecretFile("redis.password_file", "/x${CREDENTIALS_DIRECTORY}/s");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message(),
            "redis.password_file: open /x${CREDENTIALS_DIRECTORY}/s: No such file or directory");
}

TEST_F(SecretFileTest, CheckConfigSeesTheSiblingAsKnownAndTheRequiredSecretAsGiven) {
  // The test creates neither /k nor /s: the sibling's presence alone must satisfy both checks.
  const std::string text =
      "name: n\nsmtp_port: 1\nhttp_port: 2\nrivet_addr: a:1\n"
      "kafka: {brokers: [b], groupid: g, topic: [t], sasl_password_file: /k}\n"
      "sls: {name: p, endpoint: e, access_key_id: i, access_key_secret_file: /s}\n"
      "redis: {addr_file: /a}\n";
  std::vector<std::string> unknown;
  for (const UnknownKey& k : FindUnknownKeys(text)) unknown.push_back(k.path);
  EXPECT_EQ(unknown, std::vector<std::string>{"redis.addr_file"});  // addr is no secret
  EXPECT_EQ(FindValueProblems(text), std::vector<std::string>{});
}

}  // namespace
}  // namespace rampart::config
