#pragma once

// The relay session over plain TCP. Its handshake (relay_plain.cpp) and its link (relay_plain_link.cpp)
// are compiled in two files that build in parallel, as the TLS session's are (relay_secure.h).

#include "online/relay_session.h"

namespace qv::online::relay {

using PlainSession = Session<WsStream<tcp::socket>>;

extern template Status PlainSession::link(LinkInputs in);

}  // namespace qv::online::relay
