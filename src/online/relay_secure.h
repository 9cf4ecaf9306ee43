#pragma once

// The relay session over TLS: its handshakes are compiled in relay_secure.cpp, its link in
// relay_secure_link.cpp, so that the two build in parallel (together they took about a minute).

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "online/relay_session.h"

namespace qv::online::relay {

// The TLS stream of the link. Its teardown (the close_notify exchange once the WebSocket has
// failed or closed) reports success whatever happens: the link is over by then, and the teardown's
// own error (a relay still sending after our close_notify, say) would otherwise stand in for the
// error that ended the link.
class LinkTlsStream : public beast::ssl_stream<tcp::socket> {
 public:
  using beast::ssl_stream<tcp::socket>::ssl_stream;
};

template <class TeardownHandler>
void async_teardown(beast::role_type role, LinkTlsStream& stream, TeardownHandler&& handler) {
  auto executor = net::get_associated_executor(handler, stream.get_executor());
  beast::async_teardown(role, static_cast<beast::ssl_stream<tcp::socket>&>(stream),
                        net::bind_executor(executor, [handler = std::forward<TeardownHandler>(handler)](
                                                         beast::error_code) mutable { std::move(handler)({}); }));
}

using SecureSession = Session<WsStream<LinkTlsStream>>;

extern template Status SecureSession::link(LinkInputs in);

}  // namespace qv::online::relay
