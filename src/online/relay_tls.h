#pragma once

// TLS for the relay link: the shared client configuration and the per-connection server-name set-up.

#include <string>

#include <boost/asio/ssl.hpp>
#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace qv::online {

// The TLS client configuration, made at the first secure attempt and kept for the process: the
// system's trusted roots, TLS 1.2 and 1.3 only, peer verification on, no client certificate.
Result<boost::asio::ssl::context*> relay_tls_config();

// Sets the server name (SNI) and the name the certificate must carry on a new TLS connection.
Status prepare_tls(SSL* ssl, const std::string& host);

// A failed TLS handshake as text, with the certificate check's reason when that was the cause.
std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl);

// A host text without the brackets of an IPv6 literal.
std::string bare_host(const std::string& host);

}  // namespace qv::online
