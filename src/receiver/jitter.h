#pragma once

// The network side of one opened output: the jitter writer that turns datagrams arriving late,
// twice, out of order or not at all into a steady run of samples in the output's ring, the run-wide
// receive counters, and the sizing of the ring and of the buffer target.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/ring.h"
#include "player/player.h"
#include "protocol/protocol.h"

namespace qv::receiver {

using player::PlaybackShared;
using player::SharedPtr;

// Counters of one receiver run; never reset while the run lasts, also across outputs.
struct ReceiveStats {
  std::vector<float> levels;                  // per-channel peak since the previous status update
  std::chrono::nanoseconds max_gap{0};        // longest time between two datagrams since then
  uint64_t lost = 0;                          // datagrams presumed lost (holes in the positions)
  uint64_t late = 0;                          // dropped for coming too late
  uint64_t overflows = 0;                     // dropped because the ring had no room
  uint64_t resyncs = 0;                       // position jumps beyond the tolerance
};

// Samples of the ring for a stream of `rate` and `channels` at a target of `target_ms`: three times
// the larger of one second and the target.
size_t ring_capacity(uint32_t rate, uint16_t channels, float target_ms);

// Stream formats that play: every format a device makes, up to 64 channels. Only formats no
// device makes are refused, since the first datagram of a format sizes its ring: rates above
// `MAX_STREAM_RATE`, and more samples a second than `MAX_SAMPLES_PER_SECOND` (192 kHz × 64 ch, whose
// ring at the longest fixed target of 2 s spans 295 MB of addresses, resident only as written).
inline constexpr uint32_t MAX_STREAM_RATE = 768000;
inline constexpr uint64_t MAX_SAMPLES_PER_SECOND = uint64_t{192000} * protocol::MAX_CHANNELS;
// Why `format` is refused ("no device plays more than 768000 Hz"), or none when it plays. Formats
// of more than 64 channels are the caller's to ignore.
std::optional<std::string> refusal(const protocol::StreamFormat& format);
// The buffer target in frames of the stream's rate.
uint32_t target_frames(uint32_t rate, float target_ms);

class JitterWriter {
 public:
  static constexpr size_t kSilenceSamples = 4096;

  JitterWriter(uint32_t stream_id, protocol::StreamFormat format, audio::RingProducer producer,
               SharedPtr shared);

  // Places one decoded datagram (frames × channels samples) into the ring and updates `stats`.
  // Lock-free and allocation-free; hands the ring's read pages back now and then (a system call).
  void write(const protocol::AudioHeader& header, std::span<const float> samples, ReceiveStats& stats);

  // Hands a new buffer target to the player.
  void set_target_ms(float target_ms);

  const protocol::StreamFormat& format() const { return format_; }
  const SharedPtr& shared() const { return shared_; }
  std::optional<uint64_t> expected() const { return expected_; }
  uint32_t stream_id() const { return stream_id_; }
  uint64_t tolerance() const { return tolerance_; }

 private:
  void fill_silence(uint64_t samples);

  std::optional<uint64_t> expected_;
  uint32_t stream_id_;
  uint64_t tolerance_;
  protocol::StreamFormat format_;
  audio::RingProducer producer_;
  SharedPtr shared_;
  std::vector<float> silence_;
};

}  // namespace qv::receiver
