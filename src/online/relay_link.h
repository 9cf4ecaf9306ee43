#pragma once

// What one relay attempt needs, and the two kinds of attempt: over plain TCP and over TLS. Each kind
// is built in its own file; this header keeps Beast out of the files that only choose between them.

#include "core/error.h"
#include "core/stop_flag.h"
#include "online/online.h"

namespace qv::online::relay {

// What one link needs besides the connection.
struct LinkInputs {
  const OnlineSettings& settings;
  const std::string& name;
  const SharedText* format;
  ChunkReceiver& chunks;
  OnlineStatus& status;
  const StopFlag& stop;
  RelayTiming timing;
};

// Connects, shakes hands and runs the link until it ends; success means it ended without an error.
Status plain_attempt(const RelayAddress& addr, const LinkInputs& in);
Status secure_attempt(const RelayAddress& addr, const LinkInputs& in);

}  // namespace qv::online::relay
