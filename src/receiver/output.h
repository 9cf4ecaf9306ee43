#pragma once

// One opened output of a receiver run: the device stream playing a ring through the player, and the
// jitter writer that fills that ring.

#include <memory>
#include <string>

#include "audio/audio.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "receiver/jitter.h"
#include "status/status.h"

namespace qv::receiver {

struct ActiveOutput {
  JitterWriter writer;
  std::string description;  // "2 ch @ 44100 Hz (resampling from 48000 Hz)"
  audio::StreamPtr stream;  // declared last: released first, so no callback outlives the ring
};

// Buffer frames to ask the device for: 256 within the device's range, or the layer's default.
std::optional<uint32_t> output_buffer_frames(const std::optional<audio::BufferRange>& range);

// "{D} ch @ {Q} Hz", with " (resampling from {R} Hz)" when the rates differ.
std::string output_description(uint16_t device_channels, uint32_t device_rate, uint32_t stream_rate);

// Opens `device` for a stream of `format` (its first datagram carried `stream_id`) with a buffer
// target of `target_ms`. The error is "could not play into '{device_name}'" over its cause.
Result<std::unique_ptr<ActiveOutput>> open_output(audio::Device& device, const std::string& device_name,
                                                  const protocol::StreamFormat& format, uint32_t stream_id,
                                                  float target_ms, const SinkPtr& sink);

}  // namespace qv::receiver
