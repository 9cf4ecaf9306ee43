#pragma once

// The audio device I/O layer: devices, their default configurations, and capture/playback streams
// whose callbacks run on the layer's own threads. The real implementation talks to a PulseAudio
// server (pulse_*.cpp); tests can implement `Host`, `Device` and `Stream` themselves and drive the
// callbacks directly.
//
// PulseAudio mapping: output devices are sinks, input devices are sources that are not monitors,
// and a capture stream opened on an output device records that sink's monitor (loopback).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/ring.h"
#include "core/clock.h"
#include "core/error.h"

namespace qv::audio {

// Sample formats of device buffers. Only I16, I32, U16, F32 and F64 can be streamed; the layer
// reports every device in one of those five (the nearest wider one when the device's own format is
// not among them, the server converting). The others exist so that callers can be tested against a
// device that reports something they do not support.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// The layer's name of a format: "i16", "f32", ...
std::string_view sample_format_name(SampleFormat f);
// Bytes of one sample.
size_t sample_format_size(SampleFormat f);

// Smallest and largest buffer a device accepts, in frames.
struct BufferRange {
  uint32_t min_frames = 0;
  uint32_t max_frames = 0;
  friend bool operator==(const BufferRange&, const BufferRange&) = default;
};

// A device's default stream configuration.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferRange> buffer_range;  // none: the device does not say
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// What a stream is built with. The sample format comes from the data callback's type.
struct StreamRequest {
  uint16_t channels = 0;
  uint32_t rate = 0;                     // Hz
  std::optional<uint32_t> buffer_frames;  // none: the layer's default (see below)
  // Playback: how long a stream whose buffer grew after underflows must play without one before it
  // gives a step back (and again after each step), so one stall does not cost latency for good.
  std::chrono::milliseconds playback_settle = std::chrono::minutes(2);
  // Playback: where the settle time is read, on the stream's own thread; tests move it by hand.
  std::function<Instant()> clock = [] { return Clock::now(); };
};

// The layer's buffers when the caller asks for none. Capture: fragments of 128 frames, one datagram
// of the sender, so each one leaves as soon as it is captured. Playback: periods of about 2.7 ms
// (128 frames at 48 kHz, at least 64), a few of them queued, more after underflows and fewer again
// once the stream has played steadily for `playback_settle`.
uint32_t default_capture_frames();
uint32_t default_playback_frames(uint32_t rate);

// Kinds of stream errors, each with its fixed description (`error_kind_text`).
enum class ErrorKind {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeDenied,
  ResourceLimit,
  ConfigInvalidated,
  ConfigNotSupported,
  OperationNotSupported,
  Xrun,  // buffer underrun or overrun
  BackendSpecific,
  Other,
};

std::string_view error_kind_text(ErrorKind kind);

// One error reported by a running stream: its kind and, when the layer has one, its own message.
struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;  // empty: none
  // The layer's own message when there is one, otherwise the kind's description.
  std::string text() const;
};

// Data callbacks, one signature per streamable sample format. Capture callbacks get interleaved
// device samples (whole frames); playback callbacks fill the whole span they are given (whole
// frames). Both run on the layer's own thread: they must not lock, allocate or wait.
template <class T>
using InputFn = std::function<void(std::span<const T>)>;
template <class T>
using OutputFn = std::function<void(std::span<T>)>;
using InputCallback =
    std::variant<InputFn<int16_t>, InputFn<int32_t>, InputFn<uint16_t>, InputFn<float>, InputFn<double>>;
using OutputCallback = std::variant<OutputFn<int16_t>, OutputFn<int32_t>, OutputFn<uint16_t>, OutputFn<float>,
                                    OutputFn<double>>;
// Called on the layer's thread for each stream error (not real-time: it may report).
using ErrorCallback = std::function<void(const StreamError&)>;

// The sample format a callback variant stands for.
SampleFormat callback_format(const InputCallback& cb);
SampleFormat callback_format(const OutputCallback& cb);

// A built stream. It starts paused; `play` starts it. Destroying it stops and closes it; no callback
// runs once the destructor has returned. A stream must not be destroyed (or paused) from inside its
// own callbacks.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

enum class DeviceKind { Input, Output };

// An audio device. Owned by whoever holds it; several may stand for the same physical device.
class Device {
 public:
  virtual ~Device() = default;
  // Whether the layer lists it as an input (capture) or an output (playback) device.
  virtual DeviceKind kind() const = 0;
  // The display name the user sees and types.
  virtual Result<std::string> name() const = 0;
  // Default configuration for capture from an input device.
  virtual Result<StreamConfig> default_input_config() const = 0;
  // Default configuration for playback on an output device.
  virtual Result<StreamConfig> default_output_config() const = 0;
  // A capture stream: from an input device, or from an output device, which records what it plays
  // (loopback).
  virtual Result<StreamPtr> build_input_stream(const StreamRequest& req, InputCallback data,
                                               ErrorCallback error) = 0;
  // A playback stream on an output device.
  virtual Result<StreamPtr> build_output_stream(const StreamRequest& req, OutputCallback data,
                                                ErrorCallback error) = 0;
};
using DevicePtr = std::unique_ptr<Device>;

// The layer itself: device lists and defaults. Every call asks the server afresh; calls may come
// from several threads at once.
class Host {
 public:
  virtual ~Host() = default;
  virtual Result<std::vector<DevicePtr>> input_devices() = 0;
  virtual Result<std::vector<DevicePtr>> output_devices() = 0;
  // None when there is none (or the server cannot be reached).
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
};

// The process's PulseAudio host (the server from PULSE_SERVER or the user's session).
Host& default_host();

}  // namespace qv::audio
