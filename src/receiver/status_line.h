#pragma once

// The receiver's status line and LiveStats while an output is open.

#include <string>

#include "player/player.h"
#include "protocol/protocol.h"
#include "receiver/jitter.h"
#include "status/status.h"

namespace qv::receiver {

struct StatusView {
  protocol::StreamFormat format;
  const PlaybackShared* shared = nullptr;
  const ReceiveStats* stats = nullptr;
  bool automatic = false;  // the target is the automatic one
};

std::string status_line(const StatusView& view);
LiveStats live_stats(const StatusView& view);

// A latency in the start-up line: shortest text that reads back as the same float, no exponent.
std::string latency_text(float ms);

}  // namespace qv::receiver
