/*
 * Checks the Kafka settings and turns them into client options, returning the first problem as an
 * error that names the key. KafkaOptionsFromConfig judges the values and opens no file itself.
 * CheckKafkaConfig starts with that conversion, then tries to open the TLS files when the protocol
 * uses them, and last hands the options to kafka::CheckConsumerConfig.
 */
#include "login/kafka_options.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kafka/properties.h"

namespace rampart::login {
namespace {

Status Bad(std::string_view key, const std::string& why) {
  return Status::InvalidArgument("config kafka." + std::string(key) + ": " + why);
}

// The comparison is exact, case included: "SSL" is refused where "ssl" is allowed.
Status OneOf(std::string_view key, const std::string& value,
             std::initializer_list<std::string_view> allowed, std::string_view listed) {
  for (std::string_view a : allowed) {
    if (value == a) return Status::Ok();
  }
  return Bad(key, "expected " + std::string(listed) + ", got \"" + value + "\"");
}

// An empty path means the setting is not used and passes. Otherwise only opening is tried; the
// contents are not looked at.
Status Readable(std::string_view key, const std::string& path) {
  if (path.empty()) return Status::Ok();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bad(key, "open " + path + ": " + std::strerror(errno));
  return Status::Ok();
}

}  // namespace

Result<kafka::Options> KafkaOptionsFromConfig(const config::KafkaConfig& conf) {
  kafka::Options out{conf.brokers, conf.group_id, conf.topic};
  kafka::Security& s = out.security;
  // The default is filled in before the check, so the tests below see a definite protocol.
  s.protocol = conf.security_protocol.empty() ? "plaintext" : conf.security_protocol;
  RETURN_IF_ERROR(OneOf("security_protocol", s.protocol,
                        {"plaintext", "ssl", "sasl_plaintext", "sasl_ssl"},
                        "plaintext, ssl, sasl_plaintext or sasl_ssl"));
  // The prefix covers both sasl_plaintext and sasl_ssl. With the other protocols the SASL settings
  // are copied below without being checked.
  if (s.protocol.starts_with("sasl_")) {
    if (conf.sasl_mechanism.empty()) return Bad("sasl_mechanism", "required with security_protocol " + s.protocol);
    RETURN_IF_ERROR(OneOf("sasl_mechanism", conf.sasl_mechanism,
                          {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"},
                          "PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512"));
    if (conf.sasl_username.empty()) return Bad("sasl_username", "required with security_protocol " + s.protocol);
    if (conf.sasl_password.empty()) {
      return Bad("sasl_password", "required with security_protocol " + s.protocol +
                                      " (or kafka.sasl_password_file)");
    }
  }
  // True when exactly one of the two is set, and the error names the missing one: a certificate
  // without a key reports ssl_key_file. This holds for every protocol.
  if (conf.ssl_cert_file.empty() != conf.ssl_key_file.empty()) {
    return Bad(conf.ssl_cert_file.empty() ? "ssl_cert_file" : "ssl_key_file",
               "a client certificate needs both kafka.ssl_cert_file and kafka.ssl_key_file");
  }
  s.sasl_mechanism = conf.sasl_mechanism;
  s.sasl_username = conf.sasl_username;
  s.sasl_password = conf.sasl_password;
  s.ssl_ca_file = conf.ssl_ca_file;
  s.ssl_cert_file = conf.ssl_cert_file;
  s.ssl_key_file = conf.ssl_key_file;
  s.ssl_verify_hostname = conf.ssl_verify_hostname;
  if (Status fixed = kafka::CheckClientOptions(conf.client_options); !fixed.ok()) {
    return Status::InvalidArgument("config kafka.client_options: " + fixed.message());
  }
  out.client_options = conf.client_options;
  return out;
}

Status CheckKafkaConfig(const config::KafkaConfig& conf) {
  ASSIGN_OR_RETURN(kafka::Options options, KafkaOptionsFromConfig(conf));
  // With plaintext and sasl_plaintext the files are not opened, so a wrong path doesn't fail these
  // checks.
  const bool tls = options.security.protocol == "ssl" || options.security.protocol == "sasl_ssl";
  if (tls) {
    RETURN_IF_ERROR(Readable("ssl_ca_file", conf.ssl_ca_file));
    RETURN_IF_ERROR(Readable("ssl_cert_file", conf.ssl_cert_file));
    RETURN_IF_ERROR(Readable("ssl_key_file", conf.ssl_key_file));
  }
  return kafka::CheckConsumerConfig(options);
}

}  // namespace rampart::login
