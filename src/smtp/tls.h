// The server side of STARTTLS: an OpenSSL context from PEM files that speaks
// TLS 1.2 and 1.3 only, with forward-secret AEAD ciphers for TLS 1.2.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/result.h"

namespace rampart::smtp {

// Loads the certificate chain and its private key (PEM). Errors name the
// configuration key of the file that failed: "smtp_tls_cert: cannot load
// <path>: <cause>", "smtp_tls_key: cannot load <path>: <cause>", or
// "smtp_tls_key: <path> does not match the certificate of smtp_tls_cert".
Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTls(const std::string& cert_file,
                                                                 const std::string& key_file);

}  // namespace rampart::smtp
