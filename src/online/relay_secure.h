#pragma once

// The relay session over TLS. Its handshakes (relay_secure.cpp) and its link (relay_secure_link.cpp)
// are compiled in two files that build in parallel: in one file the session took over a minute.

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "online/relay_session.h"

namespace qv::online::relay {

using SecureSession = Session<WsStream<beast::ssl_stream<tcp::socket>>>;

extern template Status SecureSession::link(LinkInputs in);

}  // namespace qv::online::relay
