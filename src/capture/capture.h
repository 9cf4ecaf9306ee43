#pragma once

// Capture sources of a sender: a capture device of the audio layer or a generated test tone. Both
// deliver interleaved 32-bit float samples of the sent channels into a lock-free SPSC ring and keep
// a shared `CaptureMeters` record current.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/ring.h"
#include "core/error.h"
#include "core/stop_flag.h"
#include "protocol/protocol.h"
#include "status/status.h"

namespace qv::capture {

// Meters and counters of one sender run, shared by the run, the capture callbacks (or the tone
// thread) and the error callback. Every field is touched only atomically.
struct CaptureMeters {
  // Bit patterns of non-negative floats: the largest absolute sample of each sent channel since the
  // last `take_peaks`.
  std::array<std::atomic<uint32_t>, protocol::MAX_CHANNELS> peaks{};
  std::atomic<uint64_t> dropped{0};         // frames that did not fit into the ring
  std::atomic<uint64_t> input_glitches{0};  // underruns/overruns after a stream's first 2 s
  std::atomic<uint64_t> callbacks{0};       // data callbacks or tone passes completed
  std::atomic<bool> stream_error{false};    // the stream failed and must be reopened
};
using MetersPtr = std::shared_ptr<CaptureMeters>;

// Raises a peak slot to `value` (non-negative, not NaN) with an atomic maximum.
void raise_peak(std::atomic<uint32_t>& slot, float value);

// The first `n` (at most 64) peaks, each slot exchanged with 0.
std::vector<float> take_peaks(CaptureMeters& meters, size_t n);
// The same into `out` (replacing its contents): no allocation once `out` has room for `n`.
void take_peaks(CaptureMeters& meters, size_t n, std::vector<float>& out);

// 0-based device channel numbers in the order they are sent; 1 to 64 entries.
using ChannelSelection = std::vector<uint32_t>;

// Parses the channel-list text ("1-2", "3,4", "1"); none selects 1 or 1-2 by the device's channels.
Result<ChannelSelection> parse_channel_list(const std::optional<std::string>& text, uint32_t device_channels);

// "3-4" for a rising run of two or more, otherwise "1,3" (1-based).
std::string channel_list_text(const ChannelSelection& selection);

// The device's default stream configuration: its input configuration for an input device, its
// output configuration for an output device (which is then captured in loopback).
Result<audio::StreamConfig> capture_config(const audio::Device& device);

// A running capture: the started stream, its rate and the reading end of its ring. Releasing it
// stops and closes the stream.
struct CaptureStream {
  audio::StreamPtr stream;
  uint32_t rate = 0;
  audio::RingConsumer consumer;
};

// Opens and starts a capture stream of the selected channels. Clears `stream_error` on success.
Result<CaptureStream> open_capture(audio::Device& device, const ChannelSelection& selection, MetersPtr meters,
                                   SinkPtr sink);

// What a capture data callback owns.
struct CaptureTarget {
  audio::RingProducer producer;
  std::array<uint32_t, protocol::MAX_CHANNELS> channels{};  // the selection
  size_t count = 0;                               // selected channels
  size_t device_channels = 0;
  MetersPtr meters;
};

// Makes the data callback's state; `selection` must hold 1 to 64 channels.
CaptureTarget make_capture_target(audio::RingProducer producer, const ChannelSelection& selection,
                                  size_t device_channels, MetersPtr meters);

// The data callback for one block of interleaved device samples; instantiated for int16_t,
// int32_t, uint16_t, float and double.
// Audio thread: no lock, allocation, log or throw.
template <class T>
void capture_callback(CaptureTarget& target, std::span<const T> block);

// What the capture error callback owns.
struct CaptureErrorContext {
  SinkPtr sink;
  MetersPtr meters;
  std::string name = "capture";
  std::chrono::steady_clock::time_point built;  // when the stream was built
};

// The error callback: ignores refused real-time scheduling, counts glitches after the first 2 s,
// reports anything else as "! capture: {}" and flags the stream for reopening.
void on_capture_error(const CaptureErrorContext& ctx, const audio::StreamError& error,
                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The test tone: 48000 Hz, 2 channels, amplitude 0.25.
inline constexpr uint32_t kToneRate = 48000;
inline constexpr uint16_t kToneChannels = 2;
inline constexpr size_t kToneRingSamples = 192000;
inline constexpr float kToneLevel = 0.25f;
// Frames the tone thread makes per pass: one datagram of 48 kHz stereo at the usual size.
inline constexpr uint64_t kToneBlockFrames = 128;

// The tone's generator, paced by the time elapsed since its start.
class ToneGenerator {
 public:
  explicit ToneGenerator(float hz) : hz_(hz) {}
  // One pass: writes every frame due `elapsed_s` seconds after the start, counting those that did
  // not fit as dropped, then publishes the pass to the meters and wakes the ring's reader.
  // Audio thread: no lock, allocation, log or throw.
  void pass(double elapsed_s, audio::RingProducer& producer, CaptureMeters& meters);
  uint64_t written() const { return written_; }
  double phase() const { return phase_; }

 private:
  float hz_;
  uint64_t written_ = 0;
  double phase_ = 0.0;
};

// The body of the tone thread: raises its priority, then makes a pass each time another
// `kToneBlockFrames` frames are due, until `stop` is set.
void tone_thread(float hz, StopFlag stop, audio::RingProducer producer, MetersPtr meters);

// Handle of the running tone thread. Releasing it does not wait: the thread goes on until the run's
// StopFlag is set.
class ToneThread {
 public:
  explicit ToneThread(std::thread t) : thread_(std::move(t)) {}
  ToneThread(ToneThread&&) noexcept = default;
  ToneThread& operator=(ToneThread&& o) noexcept {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~ToneThread() {
    if (thread_.joinable()) thread_.detach();
  }
  // Waits for the thread to end (after the StopFlag is set).
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

struct ToneSource {
  audio::RingConsumer consumer;
  ToneThread thread;
};

// Makes the tone's ring and starts the tone thread; failing to start it is fatal.
ToneSource start_tone(float hz, StopFlag stop, MetersPtr meters);

}  // namespace qv::capture
