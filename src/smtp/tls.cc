/*
 * Turns the TLS settings into a server context, or into a null pointer when TLS is not configured.
 * ServerTlsFor checks which files are named, and LoadServerTls then fixes the protocol and cipher
 * policy before it loads the certificate and the key. Each failure returns at once with a Status,
 * so a caller never receives a half-configured context.
 */
#include "smtp/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// Why `path` could not be loaded: the system's reason when it cannot be opened
// (OpenSSL then reports only that a system call failed), else OpenSSL's.
std::string LoadFailure(const std::string& path, const boost::system::error_code& ec) {
  // Opened again only to learn the cause: a failed fopen leaves it in errno, which is read before
  // any other call can change it.
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
  } else {
    return std::strerror(errno);
  }
  if (ec.category() == boost::asio::error::get_ssl_category()) {
    // Null when OpenSSL has no reason text for the code; the generic rendering below then stands
    // in.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), text, sizeof text);
    return text;
  }
  return ec.message();
}

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadServerTls(const std::string& cert_file,
                                                    const std::string& key_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // OpenSSL returns 1 as long as it can use at least one cipher of the list.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
    return Status::Internal("TLS cipher list refused by OpenSSL");
  }
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) {
    return Status::InvalidArgument(
        fmt::format("smtp_tls_cert: cannot load {}: {}", cert_file, LoadFailure(cert_file, ec)));
  }
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) {
    return Status::InvalidArgument(
        fmt::format("smtp_tls_key: cannot load {}: {}", key_file, LoadFailure(key_file, ec)));
  }
  // Compares the two loaded halves, so it has to follow both loads.
  if (SSL_CTX_check_private_key(native) != 1) {
    return Status::InvalidArgument(fmt::format(
        "smtp_tls_key: {} does not match the certificate of smtp_tls_cert", key_file));
  }
  return context;
}

Result<std::shared_ptr<ssl::context>> ServerTlsFor(const TlsOptions& tls) {
  if (tls.cert_file.empty() && tls.key_file.empty()) {
    if (tls.required) {
      return Status::InvalidArgument("smtp_require_tls needs smtp_tls_cert and smtp_tls_key");
    }
    // A null context is a success here: the caller gets an OK result and offers no STARTTLS.
    return std::shared_ptr<ssl::context>();
  }
  // Past the first test at least one name is set, so an empty one here means that only half of the
  // pair was given.
  if (tls.cert_file.empty()) return Status::InvalidArgument("smtp_tls_cert: not set, but smtp_tls_key is");
  if (tls.key_file.empty()) return Status::InvalidArgument("smtp_tls_key: not set, but smtp_tls_cert is");
  return LoadServerTls(tls.cert_file, tls.key_file);
}

}  // namespace rampart::smtp
