/*
 * Plain TCP attempt: it resolves, connects, performs the WebSocket handshake, then runs the link,
 * returning at the first failure. The session's destructor drains the io_context.
 */
#include "online/relay_plain.h"

namespace qv::online::relay {

Status plain_attempt(const RelayAddress& addr, const LinkInputs& in) {
  net::io_context ioc;
  auto endpoint = resolve_relay(ioc, addr);
  if (!endpoint) return fail(endpoint.error());
  PlainSession session(ioc, in.timing);
  if (auto ok = session.connect(*endpoint, addr.host); !ok) return ok;
  if (auto ok = session.websocket_handshake(addr, in.settings); !ok) return ok;
  return session.link(in);
}

}  // namespace qv::online::relay
