/*
 * Sets up TLS for relay connections. One process-wide client context is built lazily under a lock,
 * and each connection gets a check that binds the certificate to either an IP address literal or a
 * validated DNS name. A failed handshake can also be turned into text. prepare_tls has to run on
 * each new connection before its handshake, since it sets the SNI and the name to verify.
 */
#include "online/relay_tls.h"

#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace qv::online {
namespace {

namespace ssl = boost::asio::ssl;

bool valid_dns_name(const std::string& name) {
  std::string_view rest = name;
  if (rest.ends_with('.')) rest.remove_suffix(1);
  // A trailing dot is not counted. The name stays within 253 characters, each label is 1 to 63
  // characters with no hyphen at either end, and underscores are let through.
  if (rest.empty() || rest.size() > 253) return false;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

Result<ssl::context*> relay_tls_config() {
  static std::mutex mutex;
  // Never freed: a detached relay thread may still hold it while the process exits.
  static ssl::context* config = nullptr;
  std::lock_guard lock(mutex);
  // A failed set-up returns before anything is stored, so a later call tries again.
  if (config) return config;
  try {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    // Sets the TLS 1.2 floor on the OpenSSL context itself, besides the option flags above.
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      return fail("couldn't limit TLS to versions 1.2 and 1.3");
    }
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return fail(Error(ec.message()).context("couldn't load the system's trusted certificates"));
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (ec) return fail(Error(ec.message()));
    config = ctx.release();
    return config;
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("couldn't set up TLS"));
  }
}

Status prepare_tls(SSL* ssl, const std::string& host) {
  std::string name = bare_host(host);
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  // A host that parses as an IP address, including bracketed IPv6 once bare_host strips the
  // brackets, is matched as an address; any other host must pass valid_dns_name.
  if (!ec) {
    // An address literal: checked against the certificate's IP entries, and sent without SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return fail(fmt::format("invalid server address: {}", host));
    }
    return {};
  }
  if (!valid_dns_name(name)) return fail(fmt::format("invalid DNS name: {}", host));
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail(fmt::format("couldn't set the TLS server name {}", host));
  // A wildcard must cover a whole label, so "w*.test" never matches. SSL_set1_host then fails the
  // handshake unless the certificate names this host.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, name.c_str()) != 1) return fail(fmt::format("couldn't set the TLS server name {}", host));
  return {};
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  // When certificate verification was the cause, its reason is appended to the socket error.
  if (verify != X509_V_OK) return fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify));
  return ec.message();
}

}  // namespace qv::online
