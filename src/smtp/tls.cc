/*
 * Builds the TLS context the SMTP server uses for STARTTLS. Protocol and cipher limits are set
 * first, then the certificate chain and the private key are loaded and checked against each other.
 * Any failure returns an error naming the setting at fault, or an internal one for the cipher
 * list, and the half-built context is dropped.
 */
#include "smtp/tls.h"

#include <openssl/ssl.h>

#include <fmt/format.h>

namespace rampart::smtp {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only. TLS 1.3
// keeps OpenSSL's own suites, which are all of that kind.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadServerTls(const std::string& cert_file,
                                                    const std::string& key_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // Adds to the options set above; OpenSSL does not clear earlier bits here.
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Governs TLS 1.2 only, and fails only when no listed suite is available.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return Status::Internal("TLS cipher list refused by OpenSSL");
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    return Status::InvalidArgument(
        fmt::format("smtp_tls_cert: cannot load {}: {}", cert_file, ec.message()));
  }
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    return Status::InvalidArgument(
        fmt::format("smtp_tls_key: cannot load {}: {}", key_file, ec.message()));
  }
  // Two files can each load and still not belong together, such as an RSA certificate with an EC
  // key; this reports it at start-up instead of at the first handshake.
  if (SSL_CTX_check_private_key(native) != 1) {
    return Status::InvalidArgument(fmt::format(
        "smtp_tls_key: {} does not match the certificate of smtp_tls_cert", key_file));
  }
  return context;
}

}  // namespace rampart::smtp
