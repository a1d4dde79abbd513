#include "redis/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace rampart::redis {

std::string OpenSslReason(const std::string& fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

Result<std::unique_ptr<TlsContext>> TlsContext::Create(const TlsOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return Status::Internal("TLS: " + OpenSslReason("cannot make a context"));
  std::unique_ptr<TlsContext> out(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Writes may be retried with a moved buffer (the output buffer grows between tries).
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  if (options.ca_file.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Status::InvalidArgument("TLS: the system's CA store: " + OpenSslReason("cannot load"));
    }
  } else if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    return Status::InvalidArgument("TLS: CA file " + options.ca_file + ": " + OpenSslReason("cannot load"));
  }
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Status::InvalidArgument("TLS: tls_cert_file and tls_key_file go together");
  }
  if (!options.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
      return Status::InvalidArgument("TLS: certificate file " + options.cert_file + ": " +
                                     OpenSslReason("cannot load"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Status::InvalidArgument("TLS: key file " + options.key_file + ": " + OpenSslReason("cannot load"));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Status::InvalidArgument("TLS: key file " + options.key_file + " does not match " +
                                     options.cert_file + ": " + OpenSslReason("mismatch"));
    }
  }
  return out;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace rampart::redis
