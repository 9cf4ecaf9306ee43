#pragma once

// The relay session over plain TCP: its handshake is compiled in relay_plain.cpp, its link in
// relay_plain_link.cpp, so that the two build in parallel.

#include "online/relay_session.h"

namespace qv::online::relay {

using PlainSession = Session<WsStream<tcp::socket>>;

extern template Status PlainSession::link(LinkInputs in);

}  // namespace qv::online::relay
