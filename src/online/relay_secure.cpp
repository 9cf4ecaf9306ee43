/*
 * TLS attempt: it resolves the relay, loads the TLS configuration, and connects over TCP. It then
 * prepares the TLS handle for the host, does the TLS handshake, then the WebSocket handshake, and
 * finally runs the link. It returns at the first failure.
 */
#include "online/relay_secure.h"
#include "online/relay_tls.h"

namespace qv::online::relay {

Status secure_attempt(const RelayAddress& addr, const LinkInputs& in) {
  net::io_context ioc;
  auto endpoint = resolve_relay(ioc, addr);
  if (!endpoint) return fail(endpoint.error());
  auto tls = relay_tls_config();
  if (!tls) return fail(tls.error());
  SecureSession session(ioc, in.timing, **tls);
  if (auto ok = session.connect(*endpoint, addr.host); !ok) return ok;
  if (auto ok = prepare_tls(session.ws().next_layer().native_handle(), addr.host); !ok) return ok;
  auto& tls_stream = session.ws().next_layer();
  // Run through run_op, so the handshake is bounded by io_timeout and abandoned on a time-out like
  // any other operation.
  if (auto ec = session.run_op([&](auto done) { tls_stream.async_handshake(net::ssl::stream_base::client, std::move(done)); })) {
    return fail(error_of(ec, tls_failure_text(ec, tls_stream.native_handle())).context("couldn't connect to the relay"));
  }
  if (auto ok = session.websocket_handshake(addr, in.settings); !ok) return ok;
  return session.link(in);
}

}  // namespace qv::online::relay
