/*
 * Starts from one valid plaintext group, breaks it in one way per case and compares the whole
 * error text of CheckKafkaConfig, so a reworded message fails here too. A second test leaves the
 * security keys alone and expects plain options and a passing check. No broker has to run for
 * either.
 */
#include "login/kafka_options.h"

#include <gtest/gtest.h>

namespace rampart::login {
namespace {

// The last test shows that this record passes the full check, so an error in the table can come
// only from a case's edit.
config::KafkaConfig Group() {
  config::KafkaConfig c;
  c.brokers = {"127.0.0.1:9093"};
  c.group_id = "g";
  c.topic = {"t"};
  return c;
}

TEST(KafkaOptionsTest, ValueErrorsNameTheirKey) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas can capture nothing and each case carries its own
    // values.
    void (*edit)(config::KafkaConfig&);
    const char* want;
  } cases[] = {
      {"protocol", [](config::KafkaConfig& c) { c.security_protocol = "tls"; },
       "config kafka.security_protocol: expected plaintext, ssl, sasl_plaintext or sasl_ssl, got \"tls\""},
      {"mechanism missing", [](config::KafkaConfig& c) { c.security_protocol = "sasl_ssl"; },
       "config kafka.sasl_mechanism: required with security_protocol sasl_ssl"},
      {"mechanism unknown",
       [](config::KafkaConfig& c) {
         c.security_protocol = "sasl_plaintext";
         c.sasl_mechanism = "GSSAPI";
       },
       "config kafka.sasl_mechanism: expected PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512, got \"GSSAPI\""},
      {"password missing",
       [](config::KafkaConfig& c) {
         // Mechanism and user name are filled in so that the missing password is the first thing
         // left to report.
         c.security_protocol = "sasl_ssl";
         c.sasl_mechanism = "PLAIN";
         c.sasl_username = "u";
       },
       "config kafka.sasl_password: required with security_protocol sasl_ssl (or kafka.sasl_password_file)"},
      {"key without certificate",
       [](config::KafkaConfig& c) {
         c.security_protocol = "ssl";
         // The error names the certificate, the absent half of the pair, and comes before any
         // complaint about reading this file.
         c.ssl_key_file = "/k.pem";
       },
       "config kafka.ssl_cert_file: a client certificate needs both kafka.ssl_cert_file and kafka.ssl_key_file"},
      {"fixed property", [](config::KafkaConfig& c) { c.client_options = {{"enable.auto.commit", "false"}}; },
       "config kafka.client_options: enable.auto.commit cannot be overridden: stored offsets are committed in "
       "the background"},
      {"unreadable CA",
       [](config::KafkaConfig& c) {
         c.security_protocol = "ssl";
         c.ssl_ca_file = "/nonexistent/ca.pem";
       },
       "config kafka.ssl_ca_file: open /nonexistent/ca.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::KafkaConfig conf = Group();
    c.edit(conf);
    Status s = CheckKafkaConfig(conf);
    // ASSERT leaves the whole test, so the cases after one that wrongly passes are not run.
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.want);
  }
}

TEST(KafkaOptionsTest, WithoutTheNewKeysTheGroupSpeaksPlaintext) {
  Result<kafka::Options> o = KafkaOptionsFromConfig(Group());
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // Compares the complete property set, so an extra property fails as well as a missing one.
  EXPECT_EQ(kafka::SecurityProperties(o->security), (kafka::Properties{{"security.protocol", "plaintext"}}));
  EXPECT_TRUE(o->client_options.empty());
  EXPECT_TRUE(CheckKafkaConfig(Group()).ok());
}

}  // namespace
}  // namespace rampart::login
