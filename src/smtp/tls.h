// The server side of STARTTLS: an OpenSSL context from PEM files that speaks
// TLS 1.2 and 1.3 only, with forward-secret AEAD ciphers for TLS 1.2.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/result.h"
#include "smtp/options.h"

namespace rampart::smtp {

// Loads the certificate chain and its private key (PEM). Errors name the
// configuration key of the file that failed: "smtp_tls_cert: cannot load
// <path>: <cause>", "smtp_tls_key: cannot load <path>: <cause>", or
// "smtp_tls_key: <path> does not match the certificate of smtp_tls_cert". The
// cause is the system's for a file that cannot be opened ("No such file or
// directory", "Permission denied"), else OpenSSL's ("no start line").
Result<std::shared_ptr<boost::asio::ssl::context>> LoadServerTls(const std::string& cert_file,
                                                                 const std::string& key_file);

// The STARTTLS context `tls` asks for: null when neither file is given, else
// LoadServerTls. Also fails with "smtp_require_tls needs smtp_tls_cert and
// smtp_tls_key", "smtp_tls_cert: not set, but smtp_tls_key is" and
// "smtp_tls_key: not set, but smtp_tls_cert is".
Result<std::shared_ptr<boost::asio::ssl::context>> ServerTlsFor(const TlsOptions& tls);

}  // namespace rampart::smtp
