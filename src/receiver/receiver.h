#pragma once

// The receiving side of the engine: find a sender, join it, play its audio through an adaptive
// buffer into an output device, and report through a StatusSink until stopped.

#include <optional>
#include <string>

#include "core/error.h"
#include "core/stop_flag.h"
#include "status/status.h"

namespace qv::receiver {

struct ReceiverConfig {
  // The sender: an address ("10.0.0.5", "10.0.0.5:47801", "studio.local:7000"), or any other text as
  // (part of) a sender's announced name; none means the first sender heard.
  std::optional<std::string> from = std::nullopt;
  // Display name of the sender in the start-up line; replaces the announced name or "sender".
  std::optional<std::string> name = std::nullopt;
  // Output device name as find_output_device takes it; none means the default output.
  std::optional<std::string> device = std::nullopt;
  // Fixed buffer target in milliseconds (2 to 2000); none means the automatic target.
  std::optional<float> latency_ms = std::nullopt;
};

// Blocks until `stop` is set (success, also while still looking for the sender) or the run fails
// (an error with its chain of causes). Reports event lines and status lines through `sink`.
[[nodiscard]] Status run_receiver(const ReceiverConfig& config, StopFlag stop, SinkPtr sink);

}  // namespace qv::receiver
