#pragma once

// The sending side of the engine: capture audio (or a test tone), announce the sender once a second
// and stream the audio as datagrams to every receiver that joined, until stopped.

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/stop_flag.h"
#include "net/net.h"
#include "online/online.h"
#include "protocol/protocol.h"
#include "status/status.h"

namespace qv::sender {

struct SenderConfig {
  // Announced, shown in the start-up line and given to the browser radio.
  std::string name;
  // Capture device name as device lookup takes it; none means the default input.
  std::optional<std::string> device{};
  // Channel-list text ("1-2", "3,4"); none means the default selection.
  std::optional<std::string> channels{};
  // Going live on the internet relay; none means not going live.
  std::optional<online::OnlineSettings> online{};
  // When present, send a test tone of this frequency (Hz) instead of capturing.
  std::optional<float> tone_hz{};
  // Most frames per audio datagram.
  uint64_t max_frames = 128;
  // First HTTP port for browser listening; none means no browser radio on the local network.
  std::optional<uint16_t> radio_port{};
  // The sender's UDP port (joins and leaves arrive here, audio and announces leave from it).
  uint16_t port = net::DEFAULT_SENDER_PORT;
  // Sample coding on the wire.
  protocol::SampleFormat format = protocol::SampleFormat::S24;
};

// Blocks until `stop` is set (success; `sink->stopped()` is called once first) or start-up fails (an
// error with its chain of causes; `stopped` is not called). Once streaming has begun the run ends only
// through `stop`.
[[nodiscard]] Status run_sender(const SenderConfig& config, StopFlag stop, SinkPtr sink);

}  // namespace qv::sender
