// The Kafka runner's options from the config's kafka record, and the checks of
// that record that need no broker: the security keys' values and files, and
// every property as librdkafka would take it.
#pragma once

#include "base/result.h"
#include "base/status.h"
#include "config/config.h"
#include "kafka/consumer.h"

namespace rampart::login {

// The group, the security keys and kafka.client_options. Errors
// (kInvalidArgument) name the key: "config kafka.security_protocol: expected
// plaintext, ssl, sasl_plaintext or sasl_ssl, got \"tls\"", a SASL protocol
// without kafka.sasl_mechanism / sasl_username / sasl_password, one of
// kafka.ssl_cert_file and kafka.ssl_key_file without the other, and
// "config kafka.client_options: group.id cannot be overridden: ...".
Result<kafka::Options> KafkaOptionsFromConfig(const config::KafkaConfig& conf);

// KafkaOptionsFromConfig, the TLS files readable, then kafka::CheckConsumerConfig
// ("invalid consumer config. data: ... err: ..."). Connects to nothing.
Status CheckKafkaConfig(const config::KafkaConfig& conf);

}  // namespace rampart::login
