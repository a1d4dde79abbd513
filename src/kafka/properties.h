// The librdkafka properties of our clients: how the brokers are reached (TLS,
// SASL), the operator's own additions, which of those may not be changed, and
// a dump of them that never shows a secret.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace rampart::kafka {

using Properties = std::vector<std::pair<std::string, std::string>>;

// How the brokers are reached. The defaults speak plaintext without SASL.
struct Security {
  std::string protocol = "plaintext";  // plaintext, ssl, sasl_plaintext, sasl_ssl
  std::string sasl_mechanism;          // PLAIN, SCRAM-SHA-256, SCRAM-SHA-512 (sasl_* only)
  std::string sasl_username;
  std::string sasl_password;
  std::string ssl_ca_file;             // empty: the system's CA store
  std::string ssl_cert_file;           // with ssl_key_file: a client certificate
  std::string ssl_key_file;
  bool ssl_verify_hostname = true;     // the certificate must name the broker's host
};

// The properties `security` stands for: security.protocol always, the SASL
// ones for sasl_*, the TLS ones for ssl and sasl_ssl.
Properties SecurityProperties(const Security& security);

// Whether a property's value is a secret, shown as "***": names holding
// "password" or "secret", "key" unless the value is a file path (".location"),
// and sasl.jaas.config, sasl.oauthbearer.config.
bool IsSecretProperty(std::string_view name);

// "{a=1, sasl.password=***}": the properties in order, secrets masked.
std::string DumpProperties(const Properties& properties);

// `text` with every secret value of `properties` replaced by "***" (for
// librdkafka's errors, which may quote the value they refuse).
std::string MaskSecrets(std::string text, const Properties& properties);

// Refuses the properties the consumer's delivery guarantee rests on (the
// group, the brokers, offset storage and commits, where a new group starts,
// the statistics that readiness reads). Error (kInvalidArgument):
// "<property> cannot be overridden: <why>".
Status CheckClientOptions(const std::map<std::string, std::string>& client_options);

}  // namespace rampart::kafka
