/*
 * Builds and guards the name and value pairs given to librdkafka. SecurityProperties turns the
 * security settings into properties, CheckClientOptions refuses operator options that collide with
 * the fixed table, and the remaining functions keep secrets out of text. Both DumpProperties and
 * MaskSecrets rely on IsSecretProperty, so a new kind of secret name has to be added only there.
 */
#include "kafka/properties.h"

namespace rampart::kafka {
namespace {

// The consumer's own properties that client_options may not change, with the reason.
constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
    {"bootstrap.servers", "set it in kafka.brokers"},
    {"metadata.broker.list", "set it in kafka.brokers"},
    {"group.id", "set it in kafka.groupid"},
    {"enable.auto.offset.store", "offsets are stored only for handled messages"},
    {"enable.auto.commit", "stored offsets are committed in the background"},
    {"auto.commit.enable", "stored offsets are committed in the background"},
    {"auto.offset.reset", "a new group starts at the oldest message held"},
    {"enable.partition.eof", "the runner reads no end-of-partition events"},
    {"statistics.interval.ms", "the lag gauge and readiness read the statistics"},
};

bool IsSasl(std::string_view protocol) { return protocol.starts_with("sasl_"); }
bool IsTls(std::string_view protocol) { return protocol == "ssl" || protocol == "sasl_ssl"; }

}  // namespace

Properties SecurityProperties(const Security& s) {
  // An empty protocol is written as plaintext, and it matches neither helper below, so no SASL or
  // TLS property follows.
  Properties out = {{"security.protocol", s.protocol.empty() ? "plaintext" : s.protocol}};
  if (IsSasl(s.protocol)) {
    out.emplace_back("sasl.mechanisms", s.sasl_mechanism);
    out.emplace_back("sasl.username", s.sasl_username);
    out.emplace_back("sasl.password", s.sasl_password);
  }
  if (IsTls(s.protocol)) {
    if (!s.ssl_ca_file.empty()) out.emplace_back("ssl.ca.location", s.ssl_ca_file);
    if (!s.ssl_cert_file.empty()) out.emplace_back("ssl.certificate.location", s.ssl_cert_file);
    if (!s.ssl_key_file.empty()) out.emplace_back("ssl.key.location", s.ssl_key_file);
    // Written for every TLS protocol, even when checking is off, so the result does not depend on
    // the library's default.
    out.emplace_back("ssl.endpoint.identification.algorithm",
                     s.ssl_verify_hostname ? "https" : "none");
  }
  return out;
}

bool IsSecretProperty(std::string_view name) {
  // These two can carry credentials inside their value although their names hold none of the words
  // searched for below.
  if (name == "sasl.jaas.config" || name == "sasl.oauthbearer.config") return true;
  if (name.find("password") != std::string_view::npos) return true;
  if (name.find("secret") != std::string_view::npos) return true;
  // "ssl.key.pem" holds the key itself and is secret; "ssl.key.location" is only a path and is
  // shown.
  return name.find("key") != std::string_view::npos && !name.ends_with(".location");
}

std::string DumpProperties(const Properties& properties) {
  std::string out = "{";
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (i > 0) out += ", ";
    out += properties[i].first;
    out += '=';
    out += IsSecretProperty(properties[i].first) ? "***" : properties[i].second;
  }
  out += '}';
  return out;
}

std::string MaskSecrets(std::string text, const Properties& properties) {
  for (const auto& [name, value] : properties) {
    // An empty value would match at every position and fill the text with asterisks.
    if (value.empty() || !IsSecretProperty(name)) continue;
    // The search resumes 3 characters on, just behind the inserted "***", so the replacement is
    // never searched again and the loop ends even if the secret is itself an asterisk.
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 3)) {
      text.replace(at, value.size(), "***");
    }
  }
  return text;
}

Status CheckClientOptions(const std::map<std::string, std::string>& client_options) {
  for (const auto& [name, value] : client_options) {
    // Names are compared exactly, which is why the table lists aliases such as
    // metadata.broker.list and bootstrap.servers separately.
    for (const auto& [fixed, why] : kFixed) {
      if (name == fixed) {
        return Status::InvalidArgument(name + " cannot be overridden: " + std::string(why));
      }
    }
  }
  return Status::Ok();
}

}  // namespace rampart::kafka
