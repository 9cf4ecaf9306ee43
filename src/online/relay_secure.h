#pragma once

// The relay session over TLS: its handshakes are compiled in relay_secure.cpp, its link in
// relay_secure_link.cpp, so that the two build in parallel (together they took about a minute).

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "online/relay_session.h"

namespace qv::online::relay {

using SecureSession = Session<WsStream<beast::ssl_stream<tcp::socket>>>;

extern template Status SecureSession::link(LinkInputs in);

}  // namespace qv::online::relay
