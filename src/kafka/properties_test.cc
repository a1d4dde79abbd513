/*
 * Tests the property helpers on their own and then through CheckConsumerConfig, where librdkafka
 * judges the result. The first tests cover masking, the mapping of security settings and the
 * refusal of fixed properties by comparing exact texts and lists. The last one passes operator
 * options through a complete configuration and checks both the error text and that the password
 * stays out of it.
 */
#include "kafka/properties.h"

#include <gtest/gtest.h>

#include "kafka/consumer.h"

namespace rampart::kafka {
namespace {

TEST(PropertiesTest, SecretNamesAreMaskedAndFilePathsShown) {
  // The pairs probe the edges of the rule: "ssl.keystore.location" contains "key" but is a path,
  // while "ssl.keystore.password" is caught by "password" first. "socket.keepalive.enable" looks
  // close but contains no "key".
  struct {
    const char* name;
    bool secret;
  } cases[] = {
      {"sasl.password", true},          {"ssl.key.password", true},
      {"ssl.keystore.password", true},  {"sasl.oauthbearer.client.secret", true},
      {"ssl.key.pem", true},            {"sasl.jaas.config", true},
      {"sasl.oauthbearer.config", true}, {"ssl.key.location", false},
      {"ssl.keystore.location", false}, {"ssl.ca.location", false},
      {"sasl.username", false},         {"client.id", false},
      {"socket.keepalive.enable", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSecretProperty(c.name), c.secret) << c.name;
  const Properties p = {{"client.id", "c"}, {"sasl.password", "hunter2"}, {"ssl.key.location", "/k.pem"}};
  EXPECT_EQ(DumpProperties(p), "{client.id=c, sasl.password=***, ssl.key.location=/k.pem}");
  // The secret occurs twice, so this also checks that the search goes on after the first
  // replacement.
  EXPECT_EQ(MaskSecrets("bad value \"hunter2\" (hunter2)", p), "bad value \"***\" (***)");
}

TEST(PropertiesTest, SecurityKeysMapOntoLibrdkafkaProperties) {
  // Default settings give exactly one property, with no SASL or TLS entries.
  EXPECT_EQ(SecurityProperties({}), (Properties{{"security.protocol", "plaintext"}}));
  Security tls{.protocol = "ssl", .ssl_ca_file = "/ca.pem", .ssl_cert_file = "/c.pem",
               .ssl_key_file = "/k.pem", .ssl_verify_hostname = false};
  // The comparison covers order as well as content, so moving a line in SecurityProperties fails
  // here.
  EXPECT_EQ(SecurityProperties(tls), (Properties{{"security.protocol", "ssl"},
                                                 {"ssl.ca.location", "/ca.pem"},
                                                 {"ssl.certificate.location", "/c.pem"},
                                                 {"ssl.key.location", "/k.pem"},
                                                 {"ssl.endpoint.identification.algorithm", "none"}}));
  // No certificate files are set, so no location entries are expected, but the host name check
  // still appears, with its default of "https".
  Security sasl{.protocol = "sasl_ssl", .sasl_mechanism = "SCRAM-SHA-256", .sasl_username = "u",
                .sasl_password = "p"};
  EXPECT_EQ(SecurityProperties(sasl), (Properties{{"security.protocol", "sasl_ssl"},
                                                  {"sasl.mechanisms", "SCRAM-SHA-256"},
                                                  {"sasl.username", "u"},
                                                  {"sasl.password", "p"},
                                                  {"ssl.endpoint.identification.algorithm", "https"}}));
}

TEST(PropertiesTest, DeliveryCriticalPropertiesCannotBeOverridden) {
  for (const char* name : {"bootstrap.servers", "group.id", "enable.auto.offset.store",
                           "enable.auto.commit", "auto.commit.enable", "auto.offset.reset"}) {
    // The harmless client.id beside each fixed name shows that one refused entry is enough to fail
    // the whole map.
    Status s = CheckClientOptions({{"client.id", "x"}, {name, "v"}});
    ASSERT_FALSE(s.ok()) << name;
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // reason after the colon free.
    EXPECT_EQ(s.message().rfind(std::string(name) + " cannot be overridden: ", 0), 0u) << s.message();
  }
  // Being secret does not make a property fixed: sasl.oauthbearer.config is masked in dumps but
  // may be set by the operator.
  EXPECT_TRUE(CheckClientOptions({{"client.id", "x"}, {"sasl.oauthbearer.config", "y"}}).ok());
}

// librdkafka itself judges the pass-through properties; the error keeps the runner's line and
// never shows a secret.
TEST(PropertiesTest, LibrdkafkaRefusesUnknownPropertiesAndBadValues) {
  // The password is a distinctive text, so finding it anywhere in a message can only mean that it
  // leaked.
  Options base{.brokers = {"127.0.0.1:1"}, .group_id = "g", .topic = {"t"}};
  base.security = {.protocol = "sasl_plaintext", .sasl_mechanism = "PLAIN", .sasl_username = "u",
                   .sasl_password = "pw-do-not-show"};
  Options unknown = base;
  unknown.client_options = {{"no.such.property", "1"}};
  Status s = CheckConsumerConfig(unknown);
  ASSERT_FALSE(s.ok());
  // The expected prefix stops after the masked password, so the properties that follow it may
  // change without breaking this test.
  EXPECT_EQ(s.message().rfind("invalid consumer config. data: {bootstrap.servers=127.0.0.1:1, group.id=g, "
                              "security.protocol=sasl_plaintext, sasl.mechanisms=PLAIN, sasl.username=u, "
                              "sasl.password=***, ",
                              0),
            0u)
      << s.message();
  EXPECT_NE(s.message().find(". err: No such configuration property: \"no.such.property\""), std::string::npos)
      << s.message();
  EXPECT_EQ(s.message().find("pw-do-not-show"), std::string::npos);

  Options bad_value = base;
  // The name is valid but "perhaps" is not a boolean, so this reaches the refusal of a value and
  // not of a name.
  bad_value.client_options = {{"socket.keepalive.enable", "perhaps"}};
  s = CheckConsumerConfig(bad_value);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("socket.keepalive.enable"), std::string::npos) << s.message();

  // The same base with acceptable options passes, which shows that the two refusals above came
  // from the added options and not from the base.
  Options good = base;
  good.client_options = {{"client.id", "rampart-7"}, {"socket.keepalive.enable", "true"}};
  EXPECT_TRUE(CheckConsumerConfig(good).ok());
}

}  // namespace
}  // namespace rampart::kafka
